// Stores and reads one image record at a time, chosen by image name and record kind. The exported
// calls check their arguments, the stores also refuse all-zero data, and both then hand over to
// store_image_data or get_image_data. Stores go to the persist directory, while reads use the path
// get_image_full_name selects, so a fresh record may first have to be moved by iar_db_copy_iar_db.
// Two further calls give a hash record's path and check a file's type and size without reading it.
// No state is kept between calls; each error is logged under the calling routine's name.
#define LOG_TAG "iardb"

#include "iar_db/records.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include <vekar_base/unique_fd.h>
#include "iar_db/db_file_reader.h"
#include "iar_db/db_file_writer.h"
#include "vekar/vekar_iar_db.h"
#include "vekar/vekar_types.h"

namespace vekar {
namespace {

// With size 0 the loop never runs and the result is true, so the store calls refuse an empty
// buffer with -EINVAL just as they refuse zeros.
bool all_zero(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

// The checks every exported record operation makes before touching a file.
bool usable_arguments(const char* name, const void* buf, const char* routine) {
  // Must come before the name check, which is then handed a non-null name.
  if (name == nullptr || buf == nullptr) {
    LOGE_AS(routine, "Error: NULL parameter");
    return false;
  }
  return is_usable_image_name(name, routine);
}

// Whether a record of this kind may have this size. The fixed-size records
// must have exactly their size; a hash segment fits one segment buffer; an
// image copy must fit the caller's buffer, so that it is read whole. No record
// is ever written empty.
bool is_record_size(iar_db_file_type type, uint64_t size, size_t buf_size) {
  switch (type) {
    case IAR_DB_FILE_CMAC:
      // buf_size plays no part for the fixed-size kinds: the record is judged by its own size, and
      // a small buffer only shortens the read later.
      return size == IAR_DB_CMAC_SIZE;
    case IAR_DB_FILE_HASH:
    case IAR_DB_FILE_HASH_NEW:
      return size == IAR_DB_HASH_SIZE;
    case IAR_DB_FILE_HASH_SEG:
      return size != 0 && size <= IAR_SEG_BUF_SIZE;
    default:
      // Any kind without its own case lands here, so a new fixed-size kind needs a case above or
      // it will be accepted at any size that fits the buffer.
      return size != 0 && size <= buf_size;
  }
}

}  // namespace

int store_image_data(const char* name, const uint8_t* data, size_t size, iar_db_file_type type) {
  static constexpr char kRoutine[] = "store_image_data";
  // The directory has to be in place before the record is written into it, so a failure here ends
  // the store before a path is even built.
  if (int ret = ensure_persist_dir(kRoutine, false); ret != 0) return ret;

  char path[IAR_DB_NAME_SIZE];
  if (int ret = construct_iar_db_file_name(name, IAR_DB_PERSIST_DIR, type, path); ret != 0) {
    LOGE_AS(kRoutine, "failed constructing iar_db file name ret [%d]", ret);
    return ret;
  }
  return write_db_file({db_file_kind::record, kRoutine, path, name}, {.data = data, .size = size});
}

int get_image_data(const char* name, uint8_t* buf, size_t buf_size, iar_db_file_type type) {
  static constexpr char kRoutine[] = "get_image_data";
  char path[IAR_DB_NAME_SIZE];
  // Only a negative result is a failure here, unlike the path construction in store_image_data,
  // where any non-zero value is.
  if (int ret = get_image_full_name(name, path, sizeof(path), type); ret < 0) {
    LOGE_AS(kRoutine, "getting full file name for %s failed, ret: %d", name, ret);
    return ret;
  }
  // The file is opened once, and the examination and the read both use this descriptor, so the
  // size checked belongs to the file that is read even if the path is replaced meanwhile.
  unique_fd fd(open(path, DB_RECORD_OPEN_FLAGS));
  if (!fd.ok()) {
    // Saved at once, since the logging calls below may change errno before it is returned.
    int err = errno;
    // The open is the record's first examination: a record that is not there
    // is reported as the examination's failure, anything else as the open's.
    if (err == ENOENT || err == ENOTDIR) {
      LOGE_AS(kRoutine, "stat() file [%s] ret [%d] errno [%d] [%s]", path, -1, err, strerror(err));
    } else {
      LOGE_AS(kRoutine, "failed to open file [%s] errno [%d] [%s]", path, err, strerror(err));
    }
    return -err;
  }
  struct stat st;
  if (int ret = examine_db_record(fd.get(), path, &st, kRoutine); ret != 0) return ret;
  LOGD_AS(kRoutine, "stat() file [%s] size [0x%x] mode [0x%x] uid [0x%x] gid [0x%x]", path,
          static_cast<unsigned>(st.st_size), static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
          static_cast<unsigned>(st.st_gid));
  // Kept in 64 bits so that a huge file is not cut down to an acceptable size where size_t is 32
  // bits.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!is_record_size(type, size, buf_size)) return refuse_record_size(path, size, kRoutine);
  // The smaller of record and buffer is read: a 32-byte hash with a 16-byte buffer yields its
  // first 16 bytes, with a 64-byte buffer all 32. The cast loses nothing, as size is below
  // buf_size there.
  return read_db_record(fd.get(), path, buf, size < buf_size ? static_cast<size_t>(size) : buf_size, kRoutine);
}

}  // namespace vekar

using namespace vekar;

extern "C" VEKAR_EXPORT int32_t iar_db_store_image_cmac(const char* name, const uint8_t* cmac, size_t size) {
  static constexpr char kRoutine[] = "iar_db_store_image_cmac";
  if (!usable_arguments(name, cmac, kRoutine)) return -EINVAL;
  // A zeroed buffer is turned away before store_image_data, so the record already stored stays as
  // it was.
  if (all_zero(cmac, size)) {
    LOGE_AS(kRoutine, "cmac buffer is zeros, not storing it");
    return -EINVAL;
  }
  if (int ret = store_image_data(name, cmac, size, IAR_DB_FILE_CMAC); ret != 0) {
    LOGE_AS(kRoutine, "storing cmac for %s failed ret [%d]", name, ret);
    return ret;
  }
  return 0;
}

extern "C" VEKAR_EXPORT int32_t iar_db_store_image_hash(const char* name, const uint8_t* hash, size_t size,
                                                        bool overwrite) {
  static constexpr char kRoutine[] = "iar_db_store_image_hash";
  if (!usable_arguments(name, hash, kRoutine)) return -EINVAL;
  if (all_zero(hash, size)) {
    LOGE_AS(kRoutine, "hash buffer is zeros, not storing it");
    return -EINVAL;
  }
  // The flag only picks the record kind. iar_db_get_image_hash asks for IAR_DB_FILE_HASH, the kind
  // written when overwrite is true, as the firmware hash repair does.
  if (int ret = store_image_data(name, hash, size, overwrite ? IAR_DB_FILE_HASH : IAR_DB_FILE_HASH_NEW);
      ret != 0) {
    LOGE_AS(kRoutine, "storing hash for %s failed ret [%d]", name, ret);
    return ret;
  }
  return 0;
}

extern "C" VEKAR_EXPORT int32_t iar_db_store_image_hash_seg(const char* name, const uint8_t* seg, size_t size) {
  static constexpr char kRoutine[] = "iar_db_store_image_hash_seg";
  if (!usable_arguments(name, seg, kRoutine)) return -EINVAL;
  if (all_zero(seg, size)) {
    LOGE_AS(kRoutine, "hash seg buffer is zeros, not storing it");
    return -EINVAL;
  }
  if (int ret = store_image_data(name, seg, size, IAR_DB_FILE_HASH_SEG); ret != 0) {
    LOGE_AS(kRoutine, "storing hash seg for %s failed ret [%d]", name, ret);
    return ret;
  }
  return 0;
}

// Success is the count of bytes read, not 0 as for the stores, so callers must test for a negative
// value.
extern "C" VEKAR_EXPORT int32_t iar_db_get_image_cmac(const char* name, uint8_t* buf, size_t size) {
  static constexpr char kRoutine[] = "iar_db_get_image_cmac";
  if (!usable_arguments(name, buf, kRoutine)) return -EINVAL;
  int ret = get_image_data(name, buf, size, IAR_DB_FILE_CMAC);
  if (ret < 0) LOGE_AS(kRoutine, "getting cmac for %s failed ret [%d]", name, ret);
  return ret;
}

extern "C" VEKAR_EXPORT int32_t iar_db_get_image_hash(const char* name, uint8_t* buf, size_t size) {
  static constexpr char kRoutine[] = "iar_db_get_image_hash";
  if (!usable_arguments(name, buf, kRoutine)) return -EINVAL;
  int ret = get_image_data(name, buf, size, IAR_DB_FILE_HASH);
  if (ret < 0) LOGE_AS(kRoutine, "getting hash for %s failed ret [%d]", name, ret);
  return ret;
}

// There is no size parameter: buf must have room for IAR_SEG_BUF_SIZE bytes. A segment record
// larger than that is refused, so an accepted one is never cut short by the buffer.
extern "C" VEKAR_EXPORT int32_t iar_db_get_image_hash_seg(const char* name, uint8_t* buf) {
  static constexpr char kRoutine[] = "iar_db_get_image_hash_seg";
  if (!usable_arguments(name, buf, kRoutine)) return -EINVAL;
  int ret = get_image_data(name, buf, IAR_SEG_BUF_SIZE, IAR_DB_FILE_HASH_SEG);
  if (ret < 0) LOGE_AS(kRoutine, "getting hash seg for %s failed ret [%d]", name, ret);
  return ret;
}

extern "C" VEKAR_EXPORT int32_t iar_db_get_hash_full_name(const char* name, char* dest, size_t dest_size) {
  static constexpr char kRoutine[] = "iar_db_get_hash_full_name";
  if (!usable_arguments(name, dest, kRoutine)) return -EINVAL;
  if (int ret = get_image_full_name(name, dest, dest_size, IAR_DB_FILE_HASH); ret < 0) {
    LOGE_AS(kRoutine, "getting full hash name for %s failed, ret: %d.\n", name, ret);
    // Every lookup failure becomes -EINVAL; the original code appears only in the log.
    return -EINVAL;
  }
  LOGD_AS(kRoutine, "full hash name for %s is %s.\n", name, dest);
  return 0;
}

// Returns 0 for a regular file of exactly expected_size bytes, -errno when it cannot be examined,
// and -EFAULT for a wrong type or size. iar_maintain_database_sanity rebuilds the firmware hash on
// any non-zero result.
extern "C" VEKAR_EXPORT int32_t iar_db_check_file_sanity(const char* path, size_t expected_size) {
  static constexpr char kRoutine[] = "iar_db_check_file_sanity";
  if (path == nullptr) {
    LOGE_AS(kRoutine, "Error: NULL parameter");
    return -EINVAL;
  }
  // The record itself: a link in its place, or anything but a regular file,
  // is not a sane record.
  struct stat st;
  // lstat does not follow a final symbolic link, so a link to a good file still fails the
  // regular-file test below.
  if (int ret = lstat(path, &st); ret != 0) {
    int err = errno;
    LOGE_AS(kRoutine, "stat() file [%s] ret [%d] errno [%d] [%s]", path, ret, err, strerror(err));
    return -err;
  }
  if (!S_ISREG(st.st_mode)) {
    log_not_regular(path, st.st_mode, kRoutine);
    return -EFAULT;
  }
  // Compared in 64 bits, though the message prints only the low 32 bits of both sizes.
  if (static_cast<uint64_t>(st.st_size) != expected_size) {
    LOGE_AS(kRoutine, "[%s]: expected size: [0x%x] actual size: [0x%x]", path, static_cast<unsigned>(expected_size),
         static_cast<unsigned>(st.st_size));
    return -EFAULT;
  }
  LOGD_AS(kRoutine, "stat() file [%s] size [0x%x] mode [0x%x] uid [0x%x] gid [0x%x]", path,
          static_cast<unsigned>(st.st_size), static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
          static_cast<unsigned>(st.st_gid));
  return 0;
}
