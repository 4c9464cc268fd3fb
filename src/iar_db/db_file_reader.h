// How the IAR database reads its records. A record is opened without following
// a link, so that it never comes from outside the database, and without
// blocking, so that a FIFO in its place is refused instead of waited on; only
// a regular file is a record, and its size is taken from the open descriptor.
// A record whose size is not its format's is refused as damaged: the library
// never writes one.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

namespace vekar {

inline constexpr int DB_RECORD_OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// fstat of the record open at fd into *st: 0; -errno when fstat fails; -EFAULT
// when it is not a regular file. Failures are logged under `routine`.
int examine_db_record(int fd, const char* path, struct stat* st, const char* routine);

// The refusal of something other than a regular file in a record's place.
void log_not_regular(const char* path, mode_t mode, const char* routine);

// The refusal of a record whose size is not its format's: -EFAULT.
int refuse_record_size(const char* path, uint64_t size, const char* routine);

// Reads exactly n bytes of the record open at fd: n, -errno of a failing read,
// or -EFAULT when the record ends before (logged under `routine`).
int read_db_record(int fd, const char* path, uint8_t* buf, size_t n, const char* routine);

}  // namespace vekar
