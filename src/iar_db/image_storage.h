// Copies of whole images in the IAR database.
#pragma once

#include <stdint.h>
#include <stdio.h>

namespace vekar {

// Copies n bytes from *src to *dst in chunks of 4096 bytes. 0; -EINVAL for a
// null reference or stream; -EFAULT after a short read or write. The streams
// stay open.
int copy_files(FILE** src, FILE** dst, int64_t n);

// The copies that replace a database file with a whole source file; they
// differ only in how their messages name the files.
enum class db_copy {
  firmware_file,  // a firmware file into the persist directory
  uefi_record,    // a UEFI record into the KIV NVM directory
};

// Copies the file at src_path over dst_path (replaced atomically; a new file
// gets the database's owner and mode), logging under `routine`. 0; -errno of
// a failed open or stat; -EINVAL for an empty or unexaminable source; the
// result of the copy, of a failing close, or of the fsync or rename.
int copy_db_file(const char* routine, const char* name, const char* src_path, const char* dst_path, db_copy kind);

}  // namespace vekar
