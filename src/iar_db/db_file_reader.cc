// Checks and reads one database record through its already open descriptor, so both steps act on
// the same file even if its path is renamed meanwhile; the path serves only the messages.
#define LOG_TAG "iardb"

#include "iar_db/db_file_reader.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "common/log.h"
#include "common/read_full.h"

namespace vekar {

int examine_db_record(int fd, const char* path, struct stat* st, const char* routine) {
  if (fstat(fd, st) != 0) {
    // Saved before logging, since the calls that follow may change errno.
    int err = errno;
    LOGE_AS(routine, "stat() file [%s] ret [%d] errno [%d] [%s]", path, -1, err, strerror(err));
    return -err;
  }
  if (!S_ISREG(st->st_mode)) {
    log_not_regular(path, st->st_mode, routine);
    return -EFAULT;
  }
  return 0;
}

void log_not_regular(const char* path, mode_t mode, const char* routine) {
  LOGE_AS(routine, "%s is not a regular file (mode [0x%x]), refusing it", path, static_cast<unsigned>(mode));
}

int refuse_record_size(const char* path, uint64_t size, const char* routine) {
  LOGE_AS(routine, "%s: size [0x%llx] is not that of its record, refusing it as damaged", path,
          static_cast<unsigned long long>(size));
  return -EFAULT;
}

int read_db_record(int fd, const char* path, uint8_t* buf, size_t n, const char* routine) {
  // Success returns n as an int, so a larger count could not be told from an error.
  if (n > static_cast<size_t>(INT_MAX)) return refuse_record_size(path, n, routine);
  ssize_t got = read_full(fd, buf, n);
  if (got < 0) {
    LOGE_AS(routine, "read() file [%s] ret [%d] errno [%d] [%s]", path, -1, static_cast<int>(-got),
            strerror(static_cast<int>(-got)));
    return static_cast<int>(got);
  }
  // Bytes beyond n go unnoticed here, so an exact size has to be checked from st_size beforehand.
  if (static_cast<size_t>(got) != n) {
    LOGE_AS(routine, "%s: failed to read %zu bytes, bytes read %zu", path, n, static_cast<size_t>(got));
    return -EFAULT;
  }
  return static_cast<int>(n);
}

}  // namespace vekar
