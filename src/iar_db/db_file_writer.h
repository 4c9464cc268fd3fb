// How the IAR database writes its files. Every file is replaced as a whole
// through a file_replacement (temporary file, fsync, rename, directory fsync):
// examine the target, create the temporary file, fill it with the bytes or the
// source file, give it its attributes, sync, close and publish. While a
// db_write_batch is open on the thread, the writes are prepared the same way
// and made durable together by its commit (see replacement_batch). A new file gets
// the database's owner and mode; an existing one keeps its own owner and
// permission bits. Temporary files that a killed writer left in the directory
// are removed first once they are old enough that no writer can still be
// working on them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace vekar {

// Which database file a write replaces; it chooses the wording of messages.
enum class db_file_kind {
  record,         // a per-image record in the persist directory
  state_file,     // the IAR state file
  firmware_copy,  // a firmware file copied into the persist directory
  uefi_move,      // a UEFI record copied into the KIV NVM directory
  app_copy,       // an app image copied into the persist directory
};

struct db_file_write {
  db_file_kind kind;
  const char* routine;  // name in the messages
  const char* target;   // the file to replace
  const char* name;     // image or file name shown by the copies' messages
};

// What goes into the file: size bytes at data, or the whole of an open source
// file (see open_db_source), which the write closes.
struct db_file_source {
  const uint8_t* data = nullptr;
  size_t size = 0;
  FILE* file = nullptr;
  const char* path = nullptr;
};

// Replaces w.target with the source. 0; -errno of a failed stat or create; for
// bytes -EFAULT after a short write; for a source file -EINVAL when it is not a
// non-empty regular file, or the result of the copy; the result of a failing
// close; -errno of the fsync, the rename or the directory fsync. Every failure
// is logged under w.routine; the target is untouched unless the directory
// fsync failed after the rename.
int write_db_file(const db_file_write& w, db_file_source src);

// Collects the database writes the thread makes while it is open; commit()
// makes them durable together, with one flush per file and one per
// directory instead of a flush of the directory after every file. Until the
// commit no target changes, so nothing inside the batch may read back what
// it wrote. A batch opened while another is open joins it, and its commit()
// makes durable everything staged so far, the outer batch's writes included
// (so that an inner step that must know its writes durable, the move of UEFI
// records before it removes their sources, can rely on it). Dropped without a
// commit, a batch's temporary files go and its targets stay as they were.
class db_write_batch {
 public:
  explicit db_write_batch(const char* routine);
  ~db_write_batch();
  db_write_batch(const db_write_batch&) = delete;
  db_write_batch& operator=(const db_write_batch&) = delete;
  // 0, or the failing step's -errno (a failing close's -1) after its message
  // under the routine of the write that failed.
  int commit();
  // As commit(), but the flush of the directories of the renames is left to
  // a later flush of the same directories (any flush of a directory covers
  // every rename in it before), to the next commit() (which flushes them, or
  // their file systems with its new contents, before its renames) or to
  // flush_db_directories(); meanwhile a power cut may undo a rename, never
  // tear a file.
  int commit_leaving_directories();
  // commit() for a batch of its own; a batch that joined another leaves its
  // writes to that one's commit. 0 or the failure.
  int commit_own();

  struct impl;  // what an open batch holds (the writer's own)

 private:
  impl* impl_ = nullptr;  // null for a batch that joined an outer one
};

// Opens a source for write_db_file without blocking (a FIFO is then refused as
// having no size). A file of the database itself is opened without following
// a link. 0 with the stream in *out, or -errno after "failed to open file ..."
// under `routine`.
int open_db_source(const char* path, bool in_database, const char* routine, FILE** out);

// Gives the file open at fd, which is to become `path`, owner 1000:1000 and
// then mode 0666. 0, or -errno of the failing step (after a failed change of
// owner the mode is left alone).
int set_file_attributes(int fd, const char* path);

// Flushes the directory after renames or removals: 0 or -errno, logged under
// `routine`.
int sync_db_dir(const char* dir, const char* routine);

// Flushes every directory whose renames a commit_leaving_directories() left
// and no flush has covered since: 0 or the first failure, logged under
// `routine`.
int flush_db_directories(const char* routine);

// Removes the temporary files that killed writers left in dir, once unchanged
// for long enough (see remove_stale_temporaries); a removal is logged under
// `routine`.
void remove_stale_db_temporaries(const char* dir, const char* routine);

// Creates IAR_DB_PERSIST_DIR (kLibraryDirMode) when stat does not find it. 0 or
// -errno. `named` selects the message that names the directory.
int ensure_persist_dir(const char* routine, bool named);

}  // namespace vekar
