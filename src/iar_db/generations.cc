// The generations of the IAR database: promotion of the pending generation
// and the move of UEFI records into the KIV NVM directory.
#define LOG_TAG "iardb"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <vekar_base/unique_fd.h>

#include "common/log.h"
#include "common/read_full.h"
#include "iar_db/db_file_writer.h"
#include "iar_db/generations.h"
#include "iar_db/image_names.h"
#include "iar_db/image_storage.h"
#include "iar_db/placeholders.h"
#include "vekar/vekar_iar_db.h"

namespace vekar {
namespace {

constexpr size_t kMinSuffixedName = 4;  // names of 4 characters or fewer never count

bool ends_with(const char* name, const char* suffix) {
  size_t len = strlen(name);
  size_t slen = strlen(suffix);
  return len > kMinSuffixedName && len >= slen && strcmp(name + len - slen, suffix) == 0;
}

// Source path (dir + name) and the path without the suffix; -EINVAL when
// either does not fit.
int pending_paths(const char* name, size_t suffix_len, char* src, char* dst, const char* routine) {
  if (construct_full_file_name(name, nullptr, IAR_DB_PERSIST_DIR, src) != 0) {
    LOGE_AS(routine, "failed constructing src full file name for: %s ret [%d]", name, -EINVAL);
    return -EINVAL;
  }
  char stripped[IAR_DB_NAME_SIZE];
  size_t keep = strlen(name) - suffix_len;
  memcpy(stripped, name, keep);
  stripped[keep] = '\0';
  if (construct_full_file_name(stripped, nullptr, IAR_DB_PERSIST_DIR, dst) != 0) {
    LOGE_AS(routine, "failed constructing dst full file name for: %s ret [%d]", stripped, -EINVAL);
    return -EINVAL;
  }
  return 0;
}

// The content of a regular file of at most `room` bytes (its size in *size),
// read without following a link; false for anything else or a failed read.
bool read_small_record(const char* path, uint8_t* buf, size_t room, size_t* size) {
  vekar::unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > room) return false;
  const ssize_t got = read_full(fd.get(), buf, static_cast<size_t>(st.st_size));
  if (got != st.st_size) return false;
  *size = static_cast<size_t>(got);
  return true;
}

// Whether the record at src_path is a placeholder that would replace a real
// record of the same size at dst_path. Recovery writes placeholders for
// everything; where the KIV NVM directory still holds the real record (one
// that activation, the boot check or an update stored), it stays.
bool placeholder_over_real_record(const char* src_path, const char* dst_path) {
  uint8_t src[IAR_DB_HASH_SIZE];
  uint8_t dst[IAR_DB_HASH_SIZE];
  size_t src_size = 0;
  size_t dst_size = 0;
  if (!read_small_record(src_path, src, sizeof(src), &src_size) || !is_placeholder_record(src, src_size)) return false;
  if (!read_small_record(dst_path, dst, sizeof(dst), &dst_size) || dst_size != src_size) return false;
  return !is_placeholder_record(dst, dst_size);
}

// Copies one UEFI record from the persist directory into the KIV NVM
// directory (into the open batch), unless it is a placeholder that would
// replace a real record there. 0 or the failure.
int copy_one_file(const char* name) {
  static constexpr const char* kRoutine = "move_files_to_uefi_path";
  char src_path[IAR_DB_NAME_SIZE];
  char dst_path[IAR_DB_NAME_SIZE];
  if (construct_full_file_name(name, nullptr, IAR_DB_PERSIST_DIR, src_path) != 0 ||
      construct_full_file_name(name, nullptr, IAR_DB_KIVNVM_DIR, dst_path) != 0) {
    LOGE_AS(kRoutine, "failed constructing src full file name: %s%s", IAR_DB_PERSIST_DIR, name);
    return -EINVAL;
  }
  if (placeholder_over_real_record(src_path, dst_path)) {
    LOGD_AS(kRoutine, "keeping %s: a placeholder does not replace it", dst_path);
    return 0;
  }
  FILE* src = nullptr;
  if (int ret = open_db_source(src_path, true, kRoutine, &src); ret != 0) return ret;
  return write_db_file({db_file_kind::uefi_move, kRoutine, dst_path, name}, {.file = src, .path = src_path});
}

// Removes the moved record from the persist directory: 0 or -errno.
int remove_moved_file(const char* name) {
  static constexpr const char* kRoutine = "move_files_to_uefi_path";
  char src_path[IAR_DB_NAME_SIZE];
  if (construct_full_file_name(name, nullptr, IAR_DB_PERSIST_DIR, src_path) != 0) return -EINVAL;
  LOGD_AS(kRoutine, "removing %s", src_path);
  if (int ret = remove(src_path); ret != 0) {
    int err = errno;
    LOGE_AS(kRoutine, "remove() file [%s] ret [%d] errno [%d] [%s]", src_path, ret, err, strerror(err));
    return -err;
  }
  return 0;
}

// The UEFI records of the persist directory (pending ones aside), in
// directory order, into names: 0, or the failure of a classification.
int list_uefi_records(DIR* dir, std::vector<std::string>* names) {
  static constexpr char kRoutine[] = "move_files_to_uefi_path";
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    uint32_t type = IMAGE_TYPE_COUNT;
    if (int ret = get_iar_image_type(e->d_name, &type); ret < 0) {
      LOGE_AS(kRoutine, "failed getting iar db app type for: %s, ret: %d", e->d_name, ret);
      return ret;
    }
    if (type >= IMAGE_TYPE_COUNT) {
      LOGE_AS(kRoutine, "Invalid app type for: %s: %d", e->d_name, static_cast<int>(type));
      return -EINVAL;
    }
    if (!is_uefi_image_type(type)) continue;
    // A pending update's files stay where promotion finds them; promoted,
    // they are carried by the move that follows.
    if (is_pending_record(e->d_name)) continue;
    names->push_back(e->d_name);
  }
  return 0;
}

// A UEFI record of the persist directory that the move carries: a regular
// file (not a temporary one, not pending) of a UEFI image type. Names that
// cannot be classified are not UEFI records here.
bool is_movable_uefi_record(const char* name) {
  if (name[0] == '.' || is_pending_record(name)) return false;
  uint32_t type = IMAGE_TYPE_COUNT;
  return get_iar_image_type(name, &type) == 0 && type < IMAGE_TYPE_COUNT && is_uefi_image_type(type);
}

// The move: every UEFI record copied into the KIV NVM directory, the copies
// made durable together, then the records removed from the persist
// directory. A record is removed only once its copy is on the device. The
// removals are not flushed: a power cut that undoes them leaves records in
// the persist directory that their copies already replace, what a move
// killed before its removals leaves, and the next upkeep finishes the move;
// the next flush of the directory (every write of a record ends with one)
// makes them durable before anything newer can be moved. When a copy fails,
// those before it are still completed and removed, as a move record by
// record would have done.
int move_files_to_uefi_path() {
  static constexpr char kRoutine[] = "move_files_to_uefi_path";
  DIR* dir = opendir(IAR_DB_PERSIST_DIR);
  if (dir == nullptr) {
    LOGE_AS(kRoutine, "failed opening directory %s", IAR_DB_PERSIST_DIR);
    return -EINVAL;
  }
  std::vector<std::string> names;
  int result = list_uefi_records(dir, &names);
  if (int ret = closedir(dir); ret != 0) {
    LOGE_AS(kRoutine, "failed closing directory %s", IAR_DB_PERSIST_DIR);
    if (result == 0) result = ret;
  }
  if (result != 0) names.clear();

  size_t copied = 0;
  {
    db_write_batch batch(kRoutine);
    for (; copied < names.size(); ++copied) {
      if (int ret = copy_one_file(names[copied].c_str()); ret != 0) {
        result = ret;
        break;
      }
    }
    if (int ret = batch.commit(); ret != 0) return ret;
  }
  for (size_t i = 0; i < copied; ++i) {
    if (int ret = remove_moved_file(names[i].c_str()); ret != 0) {
      if (result == 0) result = ret;
      break;
    }
  }
  return result;
}

}  // namespace

bool is_pending_record(const char* name) { return ends_with(name, ".new") || ends_with(name, ".hsg"); }

bool persist_holds_uefi_records() {
  DIR* dir = opendir(IAR_DB_PERSIST_DIR);
  if (dir == nullptr) return false;
  bool found = false;
  while (struct dirent* e = readdir(dir)) {
    if (is_movable_uefi_record(e->d_name)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace vekar

using namespace vekar;

namespace vekar {
namespace {

constexpr char kSwitchRoutine[] = "iar_db_switch_new_to_current";

// One pass over the persist directory: `act` for every file that ends in
// `suffix`, with its path and the path without the suffix, until one fails.
// The directory is flushed when anything was done. 0, -EINVAL when the
// directory cannot be listed or closed (`reopened` chooses the message of a
// second listing), or the first failure.
template <typename Act>
int for_each_suffixed(const char* suffix, size_t suffix_len, bool reopened, Act act) {
  DIR* dir = opendir(IAR_DB_PERSIST_DIR);
  if (dir == nullptr) {
    if (reopened) {
      LOGE_AS(kSwitchRoutine, "failed opening directory %s after closing it", IAR_DB_PERSIST_DIR);
    } else {
      LOGE_AS(kSwitchRoutine, "failed opening directory %s", IAR_DB_PERSIST_DIR);
    }
    return -EINVAL;
  }
  char src[IAR_DB_NAME_SIZE];
  char dst[IAR_DB_NAME_SIZE];
  int result = 0;
  bool changed = false;
  while (struct dirent* e = readdir(dir)) {
    if (!ends_with(e->d_name, suffix)) continue;
    if ((result = pending_paths(e->d_name, suffix_len, src, dst, kSwitchRoutine)) != 0) break;
    if ((result = act(src, dst)) != 0) break;
    changed = true;
  }
  if (closedir(dir) != 0) {
    LOGE_AS(kSwitchRoutine, "failed closing directory %s", IAR_DB_PERSIST_DIR);
    return -EINVAL;
  }
  if (changed) {
    if (int ret = sync_db_dir(IAR_DB_PERSIST_DIR, kSwitchRoutine); ret != 0 && result == 0) result = ret;
  }
  return result;
}

// Each pending file renamed onto its current name.
int promote_pending_files() {
  static constexpr char kNew[] = ".new";
  return for_each_suffixed(kNew, sizeof(kNew) - 1, false, [](const char* src, const char* dst) {
    LOGD_AS(kSwitchRoutine, "renaming: %s -> %s", src, dst);
    if (int ret = rename(src, dst); ret != 0) {
      int err = errno;
      LOGE_AS(kSwitchRoutine, "renaming %s -> %s failed (%d), [%d] [%s]", src, dst, ret, err, strerror(err));
      return -err;
    }
    return 0;
  });
}

// Each hash segment removed.
int remove_hash_segments() {
  static constexpr char kHsg[] = ".hsg";
  return for_each_suffixed(kHsg, sizeof(kHsg) - 1, true, [](const char* src, const char*) {
    LOGD_AS(kSwitchRoutine, "removing: %s", src);
    if (int ret = remove(src); ret != 0) {
      int err = errno;
      LOGE_AS(kSwitchRoutine, "removing %s failed (%d), [%d] [%s]", src, ret, err, strerror(err));
      return -err;
    }
    return 0;
  });
}

}  // namespace
}  // namespace vekar

// The promotions are on the device before any hash segment goes, so that a
// power cut cannot undo them and keep the segments' removal.
extern "C" VEKAR_EXPORT int32_t iar_db_switch_new_to_current(void) {
  if (int ret = promote_pending_files(); ret != 0) return ret;
  return remove_hash_segments();
}

extern "C" VEKAR_EXPORT int32_t iar_db_copy_iar_db(void) {
  static constexpr char kRoutine[] = "iar_db_copy_iar_db";
  int ret = move_files_to_uefi_path();
  if (ret != 0) LOGE_AS(kRoutine, "failed to move iar db files to uefi partition ret [%d]", ret);
  return ret;
}
