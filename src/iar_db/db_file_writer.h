// How the IAR database writes its files: every file is replaced as a whole
// through a file_replacement (temporary file, fsync, rename, directory fsync).
// A new file gets the database's owner and mode; an existing one keeps its own.
#pragma once

#include "common/file_replacement.h"

namespace vekar {

// Gives the file open at fd, which is to become `path`, owner 1000:1000 and
// then mode 0666. 0, or -errno of the failing step (after a failed change of
// owner the mode is left alone).
int set_file_attributes(int fd, const char* path);

// Before the rename: a new target gets set_file_attributes, an existing one
// keeps its owner and mode. Failures are logged under `routine` and do not
// stop the write.
void apply_db_file_attributes(file_replacement& file, const char* routine);

// fsync of the temporary file, and the rename over the target with the fsync
// of the directory: 0 or -errno, each failure logged under `routine`.
int sync_db_file(file_replacement& file, const char* routine);
int publish_db_file(file_replacement& file, const char* routine);

// Creates IAR_DB_PERSIST_DIR (mode 0666) when stat does not find it. 0 or
// -errno. `named` selects the message that names the directory.
int ensure_persist_dir(const char* routine, bool named);

}  // namespace vekar
