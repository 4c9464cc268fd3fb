#define LOG_TAG "iardb"

#include "iar_db/db_file_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/dir_mode.h"
#include "common/file_replacement.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "iar/hash_helpers.h"
#include "iar_db/image_names.h"
#include "iar_db/image_storage.h"
#include "transport/channels.h"

namespace vekar {
namespace {

constexpr uid_t kDbFileUid = 1000;
constexpr gid_t kDbFileGid = 1000;
constexpr mode_t kDbFileMode = 0666;

// A temporary file unchanged for this long belongs to no write under way: the
// slowest write, an image copy, changes its file with every 4096-byte chunk and
// then only syncs and renames it.
constexpr time_t kStaleTempAge = 60;

bool is_copy(db_file_kind kind) { return kind != db_file_kind::record && kind != db_file_kind::state_file; }

// Whether an unfinished copy reports each stream it closes.
bool reports_exit(db_file_kind kind) {
  return kind == db_file_kind::firmware_copy || kind == db_file_kind::uefi_move;
}

void log_commit_failure(const file_replacement& file, const char* routine, int ret) {
  LOGE_AS(routine, "%s of %s failed, errno [%d] [%s]", step_name(file.failed_step()), file.target(), -ret,
          strerror(-ret));
}

void log_create_failure(const db_file_write& w, int err) {
  if (w.kind == db_file_kind::state_file) {
    LOGE_AS(w.routine, "failed to open file %s [%d] [%s]", w.target, err, strerror(err));
  } else {
    LOGE_AS(w.routine, "failed to open file %s errno [%d] [%s]", w.target, err, strerror(err));
  }
}

void log_close_failure(const db_file_write& w, int ret) {
  switch (w.kind) {
    case db_file_kind::record:
      LOGE_AS(w.routine, "failed to close file %s ret [%d]", w.target, ret);
      break;
    case db_file_kind::state_file:
      LOGE_AS(w.routine, "failed to close src file %s, %d", w.target, ret);
      break;
    case db_file_kind::firmware_copy:
      LOGE_AS(w.routine, "failed to close dst file %s ret [%d]", w.name, ret);
      break;
    case db_file_kind::uefi_move:
    case db_file_kind::app_copy:
      LOGE_AS(w.routine, "failed to close dst file %s ret [%d]", w.target, ret);
      break;
  }
}

// A new file gets the database's owner and mode, an existing one keeps its
// own. Failures are logged and do not stop the write.
void apply_attributes(file_replacement& file, const db_file_write& w) {
  if (!file.existed()) {
    if (w.kind == db_file_kind::app_copy) LOGD_AS(w.routine, "set file attrib [%s]", w.name);
    if (int ret = set_file_attributes(file.fd(), file.target()); ret != 0) {
      LOGE_AS(w.routine, "failed to set file attributes, will continue anyway. ret: %d", ret);
    }
    return;
  }
  // The mode is carried even when the owner cannot be.
  int owner_ret = file.keep_owner();
  int mode_ret = file.keep_mode();
  if (int ret = owner_ret != 0 ? owner_ret : mode_ret; ret != 0) {
    LOGE_AS(w.routine, "failed to keep owner and mode of %s, errno [%d] [%s], will continue anyway", file.target(),
            -ret, strerror(-ret));
  }
}

// One write of the bytes: 0, or -EFAULT after a short write.
int write_bytes(const db_file_write& w, const db_file_source& src, file_replacement& dst) {
  ssize_t written = write(dst.fd(), src.data, src.size);
  if (written >= 0 && static_cast<size_t>(written) == src.size) return 0;
  LOGE_AS(w.routine, "%s: failed to write %zu bytes, bytes written %zu", w.target, src.size,
          written < 0 ? size_t{0} : static_cast<size_t>(written));
  return -EFAULT;
}

// The whole source file, its size taken from the open stream: 0, -EINVAL for
// an empty or unexaminable source, or the failure of the copy.
int copy_source(const db_file_write& w, const db_file_source& src, file_replacement& dst) {
  uint64_t size = 0;
  const int examined = get_open_file_size(fileno(src.file), src.path, &size);
  if (examined != 0 || size == 0 || size > static_cast<uint64_t>(INT64_MAX)) {
    if (w.kind == db_file_kind::app_copy) {
      LOGE_AS(w.routine, "getting file size failed");
    } else {
      LOGE_AS(w.routine, "getting file size of %s failed", src.path);
    }
    return -EINVAL;
  }
  if (w.kind == db_file_kind::uefi_move) {
    LOGD_AS(w.routine, "copying %s to: %s", w.name, IAR_DB_KIVNVM_DIR);
  } else {
    LOGD_AS(w.routine, "copying %s", w.name);
  }
  FILE* in = src.file;
  FILE* out = dst.stream();
  if (int ret = copy_files(&in, &out, static_cast<int64_t>(size)); ret != 0) {
    LOGE_AS(w.routine, "failed to copy files: %d", ret);
    return ret;
  }
  return 0;
}

std::string directory_of(const char* path) {
  std::string p = path;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash + 1);
}

}  // namespace

// What a batch keeps of each write for the messages of its commit.
namespace {
struct batch_entry {
  db_file_kind kind;
  const char* routine;  // a routine name: a constant that outlives the batch
  std::string name;     // the write's name may be the caller's, gone by the commit
};
}  // namespace

struct db_write_batch::impl {
  const char* routine;
  pthread_t owner;  // the thread whose writes it collects
  replacement_batch files;
  std::vector<batch_entry> entries;
  std::vector<std::string> swept;  // directories cleared of stale temporary files
  int commit(bool flush_dirs);
};

namespace {

// Directories with renames not yet flushed (commit_leaving_directories), and
// the record of every flush that covers them. A plain table (the database
// has two directories): nothing here needs destroying at exit.
// g_unflushed_lock is a leaf, last in the library's lock order: nothing is
// taken under it.
constexpr size_t kMaxUnflushed = 4;
vekar::mutex g_unflushed_lock ACQUIRED_AFTER(vekar::g_ch_lock);
char g_unflushed_dirs[kMaxUnflushed][IAR_DB_NAME_SIZE] GUARDED_BY(g_unflushed_lock) = {};

// False when the table is full: the caller flushes the directory itself.
bool note_unflushed(const std::string& dir) {
  if (dir.size() >= IAR_DB_NAME_SIZE) return false;
  vekar::lock_guard lock(g_unflushed_lock);
  char* free_slot = nullptr;
  for (auto& d : g_unflushed_dirs) {
    if (dir == d) return true;
    if (d[0] == '\0' && free_slot == nullptr) free_slot = d;
  }
  if (free_slot == nullptr) return false;
  memcpy(free_slot, dir.c_str(), dir.size() + 1);
  return true;
}

void note_flushed(const std::string& dir) {
  vekar::lock_guard lock(g_unflushed_lock);
  for (auto& d : g_unflushed_dirs) {
    if (dir == d) d[0] = '\0';
  }
}

// The batch open in the process, if any. Only its owner's writes join it: a
// write of another thread (which the IAR code's callers do not run alongside,
// but may) is made durable on its own as ever.
std::atomic<db_write_batch::impl*> g_open_batch{nullptr};

db_write_batch::impl* open_batch_of_this_thread() {
  db_write_batch::impl* b = g_open_batch.load(std::memory_order_acquire);
  return b != nullptr && pthread_equal(b->owner, pthread_self()) ? b : nullptr;
}

}  // namespace

db_write_batch::db_write_batch(const char* routine) {
  if (open_batch_of_this_thread() != nullptr) return;
  impl* b = new impl{routine, pthread_self(), {}, {}, {}};
  impl* none = nullptr;
  if (!g_open_batch.compare_exchange_strong(none, b, std::memory_order_acq_rel)) {
    // Another thread's batch is open: this one's writes go one by one.
    delete b;
    return;
  }
  impl_ = b;
}

db_write_batch::~db_write_batch() {
  if (impl_ == nullptr) return;
  g_open_batch.store(nullptr, std::memory_order_release);
  delete impl_;
}

int db_write_batch::commit() {
  impl* b = impl_ != nullptr ? impl_ : open_batch_of_this_thread();
  if (b == nullptr || b->files.empty()) return 0;
  return b->commit(true);
}

int db_write_batch::commit_leaving_directories() {
  impl* b = impl_ != nullptr ? impl_ : open_batch_of_this_thread();
  if (b == nullptr || b->files.empty()) return 0;
  return b->commit(false);
}

int db_write_batch::commit_own() {
  if (impl_ == nullptr || impl_->files.empty()) return 0;
  return impl_->commit(true);
}

int db_write_batch::impl::commit(bool flush_dirs) {
  impl* impl_ = this;
  replacement_batch& files = impl_->files;
  // A commit that flushes its directories makes every rename left before it
  // durable first; one that leaves its own leaves those too.
  std::vector<std::string> cover;
  if (flush_dirs) {
    vekar::lock_guard lock(g_unflushed_lock);
    for (const auto& d : g_unflushed_dirs) {
      if (d[0] != '\0') cover.emplace_back(d);
    }
  }
  const int ret = files.commit(flush_dirs, cover);
  if (ret == 0) {
    for (const std::string& dir : cover) note_flushed(dir);
  }
  int dir_ret = 0;
  for (const std::string& dir : files.dirs()) {
    if (flush_dirs && ret == 0) {
      note_flushed(dir);
    } else if (!note_unflushed(dir) && ret == 0 && dir_ret == 0) {
      dir_ret = sync_db_dir(dir.c_str(), impl_->routine);
    }
  }
  if (ret == 0 && dir_ret != 0) {
    impl_->entries.clear();
    return dir_ret;
  }
  if (ret == 0) {
    impl_->entries.clear();
    return 0;
  }
  if (files.failed() >= files.size()) {
    LOGE_AS(impl_->routine, "directory fsync of %s failed, errno [%d] [%s]", files.failed_dir().c_str(), -ret,
            strerror(-ret));
  } else {
    const file_replacement& f = files.at(files.failed());
    const batch_entry& e = impl_->entries[files.failed()];
    if (f.failed_step() == file_replacement::step::none) {
      db_file_write w{e.kind, e.routine, f.target(), e.name.c_str()};
      log_close_failure(w, ret);
    } else {
      log_commit_failure(f, e.routine, ret);
    }
  }
  files.clear();
  impl_->entries.clear();
  return ret;
}

namespace {

// Clears the target's directory of what killed writers left, once per batch
// (a batch's own temporary files are young and stay anyway).
void sweep_directory_of(const char* target, const char* routine) {
  std::string dir = directory_of(target);
  db_write_batch::impl* batch = open_batch_of_this_thread();
  if (batch != nullptr) {
    for (const std::string& d : batch->swept) {
      if (d == dir) return;
    }
  }
  remove_stale_db_temporaries(dir.c_str(), routine);
  if (batch != nullptr) batch->swept.push_back(std::move(dir));
}

}  // namespace

int write_db_file(const db_file_write& w, db_file_source src) {
  sweep_directory_of(w.target, w.routine);
  const bool copy = src.file != nullptr;
  auto owned = std::make_unique<file_replacement>();
  file_replacement& dst = *owned;
  bool dst_open = false;
  int result = 0;
  do {
    if ((result = dst.examine(w.target)) != 0) {
      LOGE_AS(w.routine, "stat() file [%s] ret [%d] errno [%d] [%s]", w.target, -1, -result, strerror(-result));
      break;
    }
    if ((result = dst.create()) != 0) {
      log_create_failure(w, -result);
      break;
    }
    dst_open = true;
    if (w.kind == db_file_kind::app_copy) LOGD_AS(w.routine, "opened file %s", w.target);
    if ((result = copy ? copy_source(w, src, dst) : write_bytes(w, src, dst)) != 0) break;
    if (copy) {
      if (int ret = fclose(std::exchange(src.file, nullptr)); ret != 0) {
        LOGE_AS(w.routine, "failed to close src file %s ret [%d]",
                w.kind == db_file_kind::firmware_copy ? w.name : src.path, ret);
        result = ret;
        break;
      }
    }
    apply_attributes(dst, w);
    if (db_write_batch::impl* batch = open_batch_of_this_thread(); batch != nullptr) {
      // The data goes to the device while the batch goes on (the SP's
      // commands wait for their replies meanwhile); its commit then flushes
      // what is left, mostly the metadata.
      dst.start_writeback();
      batch->files.add(std::move(owned));
      batch->entries.push_back({w.kind, w.routine, w.name != nullptr ? w.name : ""});
      return 0;
    }
    if ((result = dst.sync()) != 0) {
      log_commit_failure(dst, w.routine, result);
      break;
    }
    dst_open = false;
    if (int ret = dst.close(); ret != 0) {
      log_close_failure(w, ret);
      return ret;
    }
    if ((result = dst.publish()) != 0) {
      log_commit_failure(dst, w.routine, result);
    } else {
      note_flushed(dst.directory());
    }
    return result;
  } while (false);

  // Ending early: what is open is closed (a failing close's result replaces
  // the result) and the temporary file is dropped with `dst`.
  if (src.file != nullptr) {
    if (int ret = fclose(std::exchange(src.file, nullptr)); ret != 0) {
      LOGE_AS(w.routine, "failed to close src file %s ret [%d]", src.path, ret);
      result = ret;
    }
    if (reports_exit(w.kind)) LOGD_AS(w.routine, "exit: closed src file %s", src.path);
  }
  if (dst_open) {
    if (int ret = dst.close(); ret != 0) {
      if (is_copy(w.kind)) {
        LOGE_AS(w.routine, "failed to close dst file %s ret [%d]", w.target, ret);
      } else {
        log_close_failure(w, ret);
      }
      result = ret;
    }
    if (reports_exit(w.kind)) LOGD_AS(w.routine, "exit: closed dst file %s", w.target);
  }
  return result;
}

int open_db_source(const char* path, bool in_database, const char* routine, FILE** out) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (in_database ? O_NOFOLLOW : 0));
  FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    int err = errno;
    if (fd >= 0) close(fd);
    LOGE_AS(routine, "failed to open file %s errno [%d] [%s]", path, err, strerror(err));
    return -err;
  }
  *out = file;
  return 0;
}

int set_file_attributes(int fd, const char* path) {
  static constexpr char kRoutine[] = "set_file_attributes";
  if (fchown(fd, kDbFileUid, kDbFileGid) != 0) {
    int err = errno;
    LOGE_AS(kRoutine, "failed to chown file %s ret [%d] errno [%d] [%s]", path, -1, err, strerror(err));
    return -err;
  }
  if (fchmod(fd, kDbFileMode) != 0) {
    int err = errno;
    LOGE_AS(kRoutine, "failed to chmod file %s ret [%d] errno [%d] [%s]", path, -1, err, strerror(err));
    return -err;
  }
  return 0;
}

int sync_db_dir(const char* dir, const char* routine) {
  int ret = sync_directory(dir);
  if (ret != 0) {
    LOGE_AS(routine, "directory fsync of %s failed, errno [%d] [%s]", dir, -ret, strerror(-ret));
  } else {
    note_flushed(dir);
  }
  return ret;
}

int flush_db_directories(const char* routine) {
  char dirs[kMaxUnflushed][IAR_DB_NAME_SIZE];
  {
    vekar::lock_guard lock(g_unflushed_lock);
    memcpy(dirs, g_unflushed_dirs, sizeof(dirs));
    for (auto& d : g_unflushed_dirs) d[0] = '\0';
  }
  int result = 0;
  for (const auto& dir : dirs) {
    if (dir[0] == '\0') continue;
    if (int ret = sync_db_dir(dir, routine); ret != 0 && result == 0) result = ret;
  }
  return result;
}

void remove_stale_db_temporaries(const char* dir, const char* routine) {
  int removed = remove_stale_temporaries(dir, kStaleTempAge);
  if (removed > 0) LOGD_AS(routine, "removed %d stale temporary files from %s", removed, dir);
}

int ensure_persist_dir(const char* routine, bool named) {
  struct stat st;
  if (stat(IAR_DB_PERSIST_DIR, &st) == 0) return 0;
  if (named) {
    LOGD_AS(routine, "%s directory does not exist, creating it", IAR_DB_PERSIST_DIR);
  } else {
    LOGD_AS(routine, "iar db directory does not exist, creating it");
  }
  int ret = mkdir(IAR_DB_PERSIST_DIR, kLibraryDirMode);
  if (ret != 0) {
    int err = errno;
    LOGE_AS(routine, "Creating directory %s failed (%d), [%d] [%s]", IAR_DB_PERSIST_DIR, ret, err, strerror(err));
    return -err;
  }
  return 0;
}

}  // namespace vekar
