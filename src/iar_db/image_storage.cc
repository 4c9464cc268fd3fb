#define LOG_TAG "iardb"

#include "iar_db/image_storage.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "common/log.h"
#include "iar/hash_helpers.h"
#include "iar_db/db_file_writer.h"
#include "iar_db/image_names.h"
#include "iar_db/records.h"

namespace vekar {
namespace {

constexpr size_t kCopyChunk = 4096;
constexpr size_t kFirmwareNameLen = 6;
constexpr char kHsgExt[] = ".hsg";
constexpr size_t kHsgExtLen = sizeof(kHsgExt) - 1;

// Closes a source stream on an early end of a copy; a failing close replaces
// the result.
void close_src_on_exit(FILE*& src, const char* path, const char* routine, int& result) {
  if (src == nullptr) return;
  int ret = fclose(src);
  src = nullptr;
  if (ret != 0) {
    LOGE_AS(routine, "failed to close src file %s ret [%d]", path, ret);
    result = ret;
  }
  LOGD_AS(routine, "exit: closed src file %s", path);
}

// Drops the unfinished copy (its temporary file) on an early end.
void close_dst_on_exit(file_replacement& dst, bool open, const char* path, const char* routine, int& result) {
  if (!open) return;
  if (int ret = dst.close(); ret != 0) {
    LOGE_AS(routine, "failed to close dst file %s ret [%d]", path, ret);
    result = ret;
  }
  dst.discard();
  LOGD_AS(routine, "exit: closed dst file %s", path);
}

// Copies one firmware file (entry of IAR_IMAGE_DIR) into the persist directory.
int copy_firmware_file(const char* entry, bool overwrite) {
  static constexpr const char* kRoutine = "filtered_copy_files";
  char src_path[IAR_DB_NAME_SIZE];
  char dst_path[IAR_DB_NAME_SIZE];
  if (construct_full_file_name(entry, nullptr, IAR_IMAGE_DIR, src_path) != 0) {
    LOGE_AS(kRoutine, "failed constructing src full file name: %s%s", IAR_IMAGE_DIR, entry);
    return -EINVAL;
  }
  if (construct_full_file_name(entry, overwrite ? nullptr : "new", IAR_DB_PERSIST_DIR, dst_path) != 0) {
    LOGE_AS(kRoutine, "failed constructing src full file name: %s%s", IAR_DB_PERSIST_DIR, entry);
    return -EINVAL;
  }
  return copy_db_file(kRoutine, entry, src_path, dst_path, db_copy::firmware_file);
}

// Copies every file of IAR_IMAGE_DIR that belongs to the firmware.
int filtered_copy_files(const char* fw_name, bool overwrite) {
  DIR* dir = opendir(IAR_IMAGE_DIR);
  if (dir == nullptr) {
    LOGE("failed opening directory %s", IAR_IMAGE_DIR);
    return -EINVAL;
  }
  int result = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (strncmp(e->d_name, fw_name, kFirmwareNameLen) != 0) continue;
    result = copy_firmware_file(e->d_name, overwrite);
    if (result != 0) break;
  }
  if (int ret = closedir(dir); ret != 0) {
    LOGE("failed closing directory %s", IAR_IMAGE_DIR);
    result = ret;
  }
  return result;
}

}  // namespace

int copy_files(FILE** src, FILE** dst, int64_t n) {
  if (src == nullptr || dst == nullptr || *src == nullptr || *dst == nullptr) {
    LOGE("invalid parameters");
    return -EINVAL;
  }
  uint8_t chunk[kCopyChunk];
  int64_t done = 0;
  while (done < n) {
    size_t len = static_cast<size_t>(n - done < static_cast<int64_t>(kCopyChunk) ? n - done : kCopyChunk);
    size_t got = fread(chunk, 1, len, *src);
    if (got != len) {
      LOGE("failed to read %zu bytes, bytes read %zu", len, got);
      return -EFAULT;
    }
    size_t put = fwrite(chunk, 1, len, *dst);
    if (put != len) {
      LOGE("failed to write %zu bytes, bytes written %zu", len, put);
      return -EFAULT;
    }
    done += static_cast<int64_t>(len);
  }
  LOGD("wrote total %ld bytes", static_cast<long>(done));
  return 0;
}

int copy_db_file(const char* routine, const char* name, const char* src_path, const char* dst_path, db_copy kind) {
  const bool firmware = kind == db_copy::firmware_file;
  FILE* src = fopen(src_path, "rbe");
  if (src == nullptr) {
    int err = errno;
    LOGE_AS(routine, "failed to open file %s errno [%d] [%s]", src_path, err, strerror(err));
    return -err;
  }
  int result = 0;
  file_replacement dst;
  bool dst_open = false;
  do {
    if (int ret = dst.examine(dst_path); ret != 0) {
      LOGE_AS(routine, "stat() file [%s] ret [%d] errno [%d] [%s]", dst_path, -1, -ret, strerror(-ret));
      result = ret;
      break;
    }
    if (int ret = dst.create(); ret != 0) {
      LOGE_AS(routine, "failed to open file %s errno [%d] [%s]", dst_path, -ret, strerror(-ret));
      result = ret;
      break;
    }
    dst_open = true;
    uint64_t size = get_file_size(src_path);
    if (size == 0) {
      LOGE_AS(routine, "getting file size of %s failed", src_path);
      result = -EINVAL;
      break;
    }
    if (firmware) {
      LOGD_AS(routine, "copying %s", name);
    } else {
      LOGD_AS(routine, "copying %s to: %s", name, IAR_DB_KIVNVM_DIR);
    }
    FILE* out = dst.stream();
    if (int ret = copy_files(&src, &out, static_cast<int64_t>(size)); ret != 0) {
      LOGE_AS(routine, "failed to copy files: %d", ret);
      result = ret;
      break;
    }
    apply_db_file_attributes(dst, routine);

    int ret = fclose(src);
    src = nullptr;
    if (ret != 0) {
      LOGE_AS(routine, "failed to close src file %s ret [%d]", firmware ? name : src_path, ret);
      result = ret;
      break;
    }
    if (ret = sync_db_file(dst, routine); ret != 0) {
      result = ret;
      break;
    }
    dst_open = false;
    if (ret = dst.close(); ret != 0) {
      LOGE_AS(routine, "failed to close dst file %s ret [%d]", firmware ? name : dst_path, ret);
      return ret;
    }
    return publish_db_file(dst, routine);
  } while (false);

  close_src_on_exit(src, src_path, routine, result);
  close_dst_on_exit(dst, dst_open, dst_path, routine, result);
  return result;
}

}  // namespace vekar

using namespace vekar;

extern "C" VEKAR_EXPORT int32_t iar_db_store_firmware_images(const char* fw_name, bool overwrite) {
  if (fw_name == nullptr) {
    LOGE("Error: NULL parameter");
    return -EINVAL;
  }
  if (!is_usable_image_name(fw_name, __func__)) return -EINVAL;
  size_t len = strlen(fw_name);
  if (len < kFirmwareNameLen) {
    LOGE("len of %s (%zu) is different than expected (%zu)", fw_name, len, kFirmwareNameLen);
    return -EINVAL;
  }
  if (int ret = ensure_persist_dir(__func__, true); ret != 0) return ret;
  int ret = filtered_copy_files(fw_name, overwrite);
  if (ret != 0) {
    LOGE("failed to filter-copy tevo fw files (%s.*) to iar_db ret [%d]", fw_name, ret);
  }
  return ret;
}

extern "C" VEKAR_EXPORT int32_t iar_db_store_app_image(const char* name, const char* dir, bool overwrite) {
  if (name == nullptr) {
    LOGE("Error: NULL parameter");
    return -EINVAL;
  }
  if (!is_usable_image_name(name, __func__)) return -EINVAL;

  char src_path[IAR_DB_NAME_SIZE];
  if (int ret = construct_full_file_name(name, "sig", dir != nullptr ? dir : IAR_IMAGE_DIR, src_path); ret != 0) {
    LOGE("failed constructing full file name: %s, %s ret [%d]", name, "sig", ret);
    return -EINVAL;
  }
  LOGD("src: %s", src_path);
  FILE* src = fopen(src_path, "rbe");
  if (src == nullptr) {
    int err = errno;
    LOGE("failed to open file %s errno [%d] [%s]", src_path, err, strerror(err));
    return -err;
  }

  int result = 0;
  char dst_path[IAR_DB_NAME_SIZE] = {};
  file_replacement dst;
  bool dst_open = false;
  do {
    if (construct_iar_db_file_name(name, IAR_DB_PERSIST_DIR, overwrite ? IAR_DB_FILE_SIG : IAR_DB_FILE_SIG_NEW,
                                   dst_path) != 0) {
      LOGE("failed constructing iar_db file name: %s, %s ret [%d]", name, "sig", -EINVAL);
      result = -EINVAL;
      break;
    }
    if (int ret = ensure_persist_dir(__func__, false); ret != 0) {
      result = ret;
      break;
    }
    LOGD("dst: %s", dst_path);
    if (int ret = dst.examine(dst_path); ret != 0) {
      LOGE("stat() file [%s] ret [%d] errno [%d] [%s]", dst_path, -1, -ret, strerror(-ret));
      result = ret;
      break;
    }
    if (int ret = dst.create(); ret != 0) {
      LOGE("failed to open file %s errno [%d] [%s]", dst_path, -ret, strerror(-ret));
      result = ret;
      break;
    }
    dst_open = true;
    LOGD("opened file %s", dst_path);
    uint64_t size = get_file_size(src_path);
    if (size == 0) {
      LOGE("getting file size failed");
      result = -EINVAL;
      break;
    }
    LOGD("copying %s", name);
    FILE* out = dst.stream();
    if (int ret = copy_files(&src, &out, static_cast<int64_t>(size)); ret != 0) {
      LOGE("failed to copy files: %d", ret);
      result = ret;
      break;
    }

    int ret = fclose(src);
    src = nullptr;
    if (ret != 0) {
      LOGE("failed to close src file %s ret [%d]", src_path, ret);
      result = ret;
      break;
    }
    if (!dst.existed()) LOGD("set file attrib [%s]", name);
    apply_db_file_attributes(dst, __func__);
    if (ret = sync_db_file(dst, __func__); ret != 0) {
      result = ret;
      break;
    }
    dst_open = false;
    if (ret = dst.close(); ret != 0) {
      LOGE("failed to close dst file %s ret [%d]", dst_path, ret);
      return ret;
    }
    return publish_db_file(dst, __func__);
  } while (false);

  if (src != nullptr) {
    if (int ret = fclose(src); ret != 0) {
      LOGE("failed to close src file %s ret [%d]", src_path, ret);
      result = ret;
    }
  }
  if (dst_open) {
    if (int ret = dst.close(); ret != 0) {
      LOGE("failed to close dst file %s ret [%d]", dst_path, ret);
      result = ret;
    }
  }
  return result;
}

extern "C" VEKAR_EXPORT int32_t iar_db_get_firmware_size(const char* fw_name) {
  if (fw_name == nullptr) {
    LOGE("Error: NULL parameter");
    return -EINVAL;
  }
  if (!is_usable_image_name(fw_name, __func__)) return -EINVAL;
  char path[IAR_DB_NAME_SIZE];
  if (int ret = get_image_full_name(fw_name, path, sizeof(path), IAR_DB_FILE_FW_IMAGE); ret < 0) {
    LOGE("getting full firmware name for %s failed ret [%d]", fw_name, ret);
    return ret;
  }
  uint64_t size = get_file_size(path);
  if (size > INT32_MAX) return -EFBIG;
  return static_cast<int32_t>(size);
}

extern "C" VEKAR_EXPORT int32_t iar_db_get_firmware_image(const char* fw_name, uint8_t* buf, size_t size) {
  if (fw_name == nullptr || buf == nullptr) {
    LOGE("Error: NULL parameter");
    return -EINVAL;
  }
  if (!is_usable_image_name(fw_name, __func__)) return -EINVAL;
  int ret = get_image_data(fw_name, buf, size, IAR_DB_FILE_FW_IMAGE);
  if (ret < 0) LOGE("getting fw image for %s failed ret [%d]", fw_name, ret);
  return ret;
}

extern "C" VEKAR_EXPORT int32_t iar_db_get_hash_segment_files_names(char* names, uint32_t max_names,
                                                                    size_t entry_size, uint32_t* count) {
  if (names == nullptr || count == nullptr) {
    LOGE("Error: NULL parameter");
    return -EINVAL;
  }
  DIR* dir = opendir(IAR_DB_PERSIST_DIR);
  if (dir == nullptr) {
    LOGE("failed opening directory %s", IAR_DB_PERSIST_DIR);
    return -EINVAL;
  }
  uint32_t found = 0;
  while (found < max_names) {
    struct dirent* e = readdir(dir);
    if (e == nullptr) break;
    size_t len = strlen(e->d_name);
    if (len <= kHsgExtLen) continue;
    if (len >= entry_size) {
      LOGD("file name: %s too long, skiping this file", e->d_name);
      continue;
    }
    if (strcmp(e->d_name + len - kHsgExtLen, kHsgExt) != 0) continue;
    char* entry = names + static_cast<size_t>(found) * entry_size;
    memcpy(entry, e->d_name, len - kHsgExtLen);
    entry[len - kHsgExtLen] = '\0';
    LOGD("[%s -> %s]", e->d_name, entry);
    ++found;
  }
  *count = found;
  if (int ret = closedir(dir); ret != 0) {
    LOGE("failed closing directory %s", IAR_DB_PERSIST_DIR);
    return ret;
  }
  return 0;
}
