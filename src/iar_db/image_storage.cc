// Puts firmware and app signature files from a source directory into the persist directory, and
// reads firmware images and hash-segment names back out of the database. The exported functions
// reject null arguments, and names that cannot be file names, before building a path. Storing
// builds both paths and hands the opened source to write_db_file, which gets the destination path
// and a label for the kind of copy. With overwrite false the copy gets a ".new" name beside the
// current one, which the update check uses for pending images. Failures come back as non-zero
// codes, negative where a size or byte count is returned.
#define LOG_TAG "iardb"

#include "iar_db/image_storage.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>

#include "common/log.h"
#include "iar/hash_helpers.h"
#include "iar_db/db_file_writer.h"
#include "iar_db/image_names.h"
#include "iar_db/records.h"
#include "vekar/vekar_iar_db.h"

namespace vekar {
namespace {

constexpr size_t kCopyChunk = 4096;
// Both the shortest firmware name accepted and the number of leading characters that select files,
// so the length check in iar_db_store_firmware_images must keep using the same constant as the
// directory filter.
constexpr size_t kFirmwareNameLen = 6;
constexpr char kHsgExt[] = ".hsg";
// sizeof counts the terminator, so this is 5 - 1 = 4.
constexpr size_t kHsgExtLen = sizeof(kHsgExt) - 1;

// Copies one firmware file (entry of IAR_IMAGE_DIR) into the persist directory.
int copy_firmware_file(const char* entry, bool overwrite) {
  static constexpr const char* kRoutine = "filtered_copy_files";
  char src_path[IAR_DB_NAME_SIZE];
  char dst_path[IAR_DB_NAME_SIZE];
  if (construct_full_file_name(entry, nullptr, IAR_IMAGE_DIR, src_path) != 0) {
    LOGE_AS(kRoutine, "failed constructing src full file name: %s%s", IAR_IMAGE_DIR, entry);
    return -EINVAL;
  }
  // A null extension keeps the file's own name; "new" is appended after it, so "abcdef.b01" is
  // stored as "abcdef.b01.new" and the current copy keeps its name.
  if (construct_full_file_name(entry, overwrite ? nullptr : "new", IAR_DB_PERSIST_DIR, dst_path) != 0) {
    LOGE_AS(kRoutine, "failed constructing src full file name: %s%s", IAR_DB_PERSIST_DIR, entry);
    return -EINVAL;
  }
  FILE* src = nullptr;
  if (int ret = open_db_source(src_path, false, kRoutine, &src); ret != 0) return ret;
  return write_db_file({db_file_kind::firmware_copy, kRoutine, dst_path, entry}, {.file = src, .path = src_path});
}

// Copies every file of IAR_IMAGE_DIR that belongs to the firmware.
int filtered_copy_files(const char* fw_name, bool overwrite) {
  static constexpr char kRoutine[] = "filtered_copy_files";
  DIR* dir = opendir(IAR_IMAGE_DIR);
  if (dir == nullptr) {
    LOGE_AS(kRoutine, "failed opening directory %s", IAR_IMAGE_DIR);
    return -EINVAL;
  }
  // Stays 0 when no entry matches, so an image directory without files of this firmware is
  // reported as success.
  int result = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // Only the first six characters are compared: "abcdef" selects "abcdef.b01" as well as
    // "abcdef.mdt", and characters of fw_name past the sixth play no part.
    if (strncmp(e->d_name, fw_name, kFirmwareNameLen) != 0) continue;
    result = copy_firmware_file(e->d_name, overwrite);
    // The first failed copy ends the walk, but files copied before it stay in the persist
    // directory. The loop is left by break rather than return so that the directory is still
    // closed.
    if (result != 0) break;
  }
  if (int ret = closedir(dir); ret != 0) {
    LOGE_AS(kRoutine, "failed closing directory %s", IAR_IMAGE_DIR);
    result = ret;
  }
  return result;
}

}  // namespace

int copy_files(FILE** src, FILE** dst, int64_t n) {
  static constexpr char kRoutine[] = "copy_files";
  if (src == nullptr || dst == nullptr || *src == nullptr || *dst == nullptr) {
    LOGE_AS(kRoutine, "invalid parameters");
    return -EINVAL;
  }
  uint8_t chunk[kCopyChunk];
  int64_t done = 0;
  // For n = 10000 the chunks are 4096, 4096 and 1808 bytes. With n zero or negative the loop is
  // not entered and the result is 0.
  while (done < n) {
    size_t len = static_cast<size_t>(n - done < static_cast<int64_t>(kCopyChunk) ? n - done : kCopyChunk);
    size_t got = fread(chunk, 1, len, *src);
    // The source must hold at least n bytes from its current position; reaching its end earlier is
    // an error. Chunks written before a failure remain in the destination, so the caller has to
    // treat it as incomplete.
    if (got != len) {
      LOGE_AS(kRoutine, "failed to read %zu bytes, bytes read %zu", len, got);
      return -EFAULT;
    }
    size_t put = fwrite(chunk, 1, len, *dst);
    if (put != len) {
      LOGE_AS(kRoutine, "failed to write %zu bytes, bytes written %zu", len, put);
      return -EFAULT;
    }
    done += static_cast<int64_t>(len);
  }
  LOGD_AS(kRoutine, "wrote total %ld bytes", static_cast<long>(done));
  return 0;
}

}  // namespace vekar

using namespace vekar;

extern "C" VEKAR_EXPORT int32_t iar_db_store_firmware_images(const char* fw_name, bool overwrite) {
  static constexpr char kRoutine[] = "iar_db_store_firmware_images";
  if (fw_name == nullptr) {
    LOGE_AS(kRoutine, "Error: NULL parameter");
    return -EINVAL;
  }
  if (!is_usable_image_name(fw_name, kRoutine)) return -EINVAL;
  size_t len = strlen(fw_name);
  if (len < kFirmwareNameLen) {
    LOGE_AS(kRoutine, "len of %s (%zu) is different than expected (%zu)", fw_name, len, kFirmwareNameLen);
    return -EINVAL;
  }
  if (int ret = ensure_persist_dir(kRoutine, true); ret != 0) return ret;
  int ret = filtered_copy_files(fw_name, overwrite);
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed to filter-copy tevo fw files (%s.*) to iar_db ret [%d]", fw_name, ret);
  }
  return ret;
}

extern "C" VEKAR_EXPORT int32_t iar_db_store_app_image(const char* name, const char* dir, bool overwrite) {
  static constexpr char kRoutine[] = "iar_db_store_app_image";
  if (name == nullptr) {
    LOGE_AS(kRoutine, "Error: NULL parameter");
    return -EINVAL;
  }
  if (!is_usable_image_name(name, kRoutine)) return -EINVAL;

  char src_path[IAR_DB_NAME_SIZE];
  // A null dir selects the platform's image directory. Only the file with the "sig" extension is
  // copied, under the app's name.
  if (int ret = construct_full_file_name(name, "sig", dir != nullptr ? dir : IAR_IMAGE_DIR, src_path); ret != 0) {
    LOGE_AS(kRoutine, "failed constructing full file name: %s, %s ret [%d]", name, "sig", ret);
    return -EINVAL;
  }
  LOGD_AS(kRoutine, "src: %s", src_path);
  FILE* src = nullptr;
  if (int ret = open_db_source(src_path, false, kRoutine, &src); ret != 0) return ret;

  char dst_path[IAR_DB_NAME_SIZE];
  int ret = 0;
  if (construct_iar_db_file_name(name, IAR_DB_PERSIST_DIR, overwrite ? IAR_DB_FILE_SIG : IAR_DB_FILE_SIG_NEW,
                                 dst_path) != 0) {
    LOGE_AS(kRoutine, "failed constructing iar_db file name: %s, %s ret [%d]", name, "sig", -EINVAL);
    ret = -EINVAL;
  } else {
    ret = ensure_persist_dir(kRoutine, false);
  }
  // The source is already open here, so a failure in building the destination path or preparing
  // the directory must close it before returning. A failed close replaces the earlier error code.
  if (ret != 0) {
    if (int close_ret = fclose(src); close_ret != 0) {
      LOGE_AS(kRoutine, "failed to close src file %s ret [%d]", src_path, close_ret);
      ret = close_ret;
    }
    return ret;
  }
  LOGD_AS(kRoutine, "dst: %s", dst_path);
  return write_db_file({db_file_kind::app_copy, kRoutine, dst_path, name}, {.file = src, .path = src_path});
}

extern "C" VEKAR_EXPORT int32_t iar_db_get_firmware_size(const char* fw_name) {
  static constexpr char kRoutine[] = "iar_db_get_firmware_size";
  if (fw_name == nullptr) {
    LOGE_AS(kRoutine, "Error: NULL parameter");
    return -EINVAL;
  }
  if (!is_usable_image_name(fw_name, kRoutine)) return -EINVAL;
  char path[IAR_DB_NAME_SIZE];
  if (int ret = get_image_full_name(fw_name, path, sizeof(path), IAR_DB_FILE_FW_IMAGE); ret < 0) {
    LOGE_AS(kRoutine, "getting full firmware name for %s failed ret [%d]", fw_name, ret);
    return ret;
  }
  // A copy that cannot be examined counts as size 0.
  uint64_t size = 0;
  if (get_file_size(path, &size) != 0) return 0;
  // The size is returned as int32_t and negative values mean errors; 2147483648 would turn
  // negative in the cast below.
  if (size > INT32_MAX) return -EFBIG;
  return static_cast<int32_t>(size);
}

extern "C" VEKAR_EXPORT int32_t iar_db_get_firmware_image(const char* fw_name, uint8_t* buf, size_t size) {
  static constexpr char kRoutine[] = "iar_db_get_firmware_image";
  if (fw_name == nullptr || buf == nullptr) {
    LOGE_AS(kRoutine, "Error: NULL parameter");
    return -EINVAL;
  }
  if (!is_usable_image_name(fw_name, kRoutine)) return -EINVAL;
  int ret = get_image_data(fw_name, buf, size, IAR_DB_FILE_FW_IMAGE);
  if (ret < 0) LOGE_AS(kRoutine, "getting fw image for %s failed ret [%d]", fw_name, ret);
  return ret;
}

// Fills names as a flat table of max_names rows, each entry_size bytes, with the image names that
// have a ".hsg" record, extension removed. The order is whatever readdir gives. Once the table is
// full the scan stops, and further records are not reported.
extern "C" VEKAR_EXPORT int32_t iar_db_get_hash_segment_files_names(char* names, uint32_t max_names,
                                                                    size_t entry_size, uint32_t* count) {
  static constexpr char kRoutine[] = "iar_db_get_hash_segment_files_names";
  if (names == nullptr || count == nullptr) {
    LOGE_AS(kRoutine, "Error: NULL parameter");
    return -EINVAL;
  }
  DIR* dir = opendir(IAR_DB_PERSIST_DIR);
  if (dir == nullptr) {
    LOGE_AS(kRoutine, "failed opening directory %s", IAR_DB_PERSIST_DIR);
    return -EINVAL;
  }
  uint32_t found = 0;
  while (found < max_names) {
    struct dirent* e = readdir(dir);
    if (e == nullptr) break;
    size_t len = strlen(e->d_name);
    // Skips a file called just ".hsg", which would give an empty name, and keeps the subtractions
    // of kHsgExtLen below from wrapping around.
    if (len <= kHsgExtLen) continue;
    // The length is tested with the extension still on, so with 256-byte rows a file name of up to
    // 255 characters passes and the shortened name plus terminator fits.
    if (len >= entry_size) {
      LOGD_AS(kRoutine, "file name: %s too long, skiping this file", e->d_name);
      continue;
    }
    if (strcmp(e->d_name + len - kHsgExtLen, kHsgExt) != 0) continue;
    char* entry = names + static_cast<size_t>(found) * entry_size;
    // For "pay.hsg", len is 7: three bytes are copied and the terminator goes to index 3. Skipped
    // files leave found alone, so the rows in use stay contiguous.
    memcpy(entry, e->d_name, len - kHsgExtLen);
    entry[len - kHsgExtLen] = '\0';
    LOGD_AS(kRoutine, "[%s -> %s]", e->d_name, entry);
    ++found;
  }
  *count = found;
  if (int ret = closedir(dir); ret != 0) {
    LOGE_AS(kRoutine, "failed closing directory %s", IAR_DB_PERSIST_DIR);
    return ret;
  }
  return 0;
}
