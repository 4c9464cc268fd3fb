// The generations of the IAR database: promotion of the pending generation
// and the move of UEFI records into the KIV NVM directory.
#define LOG_TAG "iardb"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "common/log.h"
#include "iar_db/db_file_writer.h"
#include "iar_db/image_names.h"
#include "iar_db/image_storage.h"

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

// Moves one UEFI record from the persist directory into the KIV NVM directory.
int move_one_file(const char* name) {
  static constexpr const char* kRoutine = "move_files_to_uefi_path";
  char src_path[IAR_DB_NAME_SIZE];
  char dst_path[IAR_DB_NAME_SIZE];
  if (construct_full_file_name(name, nullptr, IAR_DB_PERSIST_DIR, src_path) != 0 ||
      construct_full_file_name(name, nullptr, IAR_DB_KIVNVM_DIR, dst_path) != 0) {
    LOGE_AS(kRoutine, "failed constructing src full file name: %s%s", IAR_DB_PERSIST_DIR, name);
    return -EINVAL;
  }
  FILE* src = nullptr;
  if (int ret = open_db_source(src_path, true, kRoutine, &src); ret != 0) return ret;
  if (int ret = write_db_file({db_file_kind::uefi_move, kRoutine, dst_path, name}, {.file = src, .path = src_path});
      ret != 0) {
    return ret;
  }

  LOGD_AS(kRoutine, "removing %s", src_path);
  if (int ret = remove(src_path); ret != 0) {
    int err = errno;
    LOGE_AS(kRoutine, "remove() file [%s] ret [%d] errno [%d] [%s]", src_path, ret, err, strerror(err));
    return -err;
  }
  return 0;
}

int move_files_to_uefi_path() {
  static constexpr char kRoutine[] = "move_files_to_uefi_path";
  DIR* dir = opendir(IAR_DB_PERSIST_DIR);
  if (dir == nullptr) {
    LOGE_AS(kRoutine, "failed opening directory %s", IAR_DB_PERSIST_DIR);
    return -EINVAL;
  }
  int result = 0;
  bool moved = false;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    uint32_t type = IMAGE_TYPE_COUNT;
    if (int ret = get_iar_image_type(e->d_name, &type); ret < 0) {
      LOGE_AS(kRoutine, "failed getting iar db app type for: %s, ret: %d", e->d_name, ret);
      result = ret;
      break;
    }
    if (type >= IMAGE_TYPE_COUNT) {
      LOGE_AS(kRoutine, "Invalid app type for: %s: %d", e->d_name, static_cast<int>(type));
      result = -EINVAL;
      break;
    }
    if (!is_uefi_image_type(type)) continue;
    result = move_one_file(e->d_name);
    if (result != 0) break;
    moved = true;
  }
  if (int ret = closedir(dir); ret != 0) {
    LOGE_AS(kRoutine, "failed closing directory %s", IAR_DB_PERSIST_DIR);
    result = ret;
  }
  // The removals of the moved records, made durable (their copies are).
  if (moved) {
    if (int ret = sync_db_dir(IAR_DB_PERSIST_DIR, kRoutine); ret != 0 && result == 0) result = ret;
  }
  return result;
}

}  // namespace
}  // namespace vekar

using namespace vekar;

extern "C" VEKAR_EXPORT int32_t iar_db_switch_new_to_current(void) {
  static constexpr char kRoutine[] = "iar_db_switch_new_to_current";
  static constexpr char kNew[] = ".new";
  static constexpr char kHsg[] = ".hsg";
  DIR* dir = opendir(IAR_DB_PERSIST_DIR);
  if (dir == nullptr) {
    LOGE_AS(kRoutine, "failed opening directory %s", IAR_DB_PERSIST_DIR);
    return -EINVAL;
  }
  char src[IAR_DB_NAME_SIZE];
  char dst[IAR_DB_NAME_SIZE];
  int result = 0;
  bool changed = false;
  while (struct dirent* e = readdir(dir)) {
    if (!ends_with(e->d_name, kNew)) continue;
    if ((result = pending_paths(e->d_name, sizeof(kNew) - 1, src, dst, kRoutine)) != 0) break;
    LOGD_AS(kRoutine, "renaming: %s -> %s", src, dst);
    if (int ret = rename(src, dst); ret != 0) {
      int err = errno;
      LOGE_AS(kRoutine, "renaming %s -> %s failed (%d), [%d] [%s]", src, dst, ret, err, strerror(err));
      result = -err;
      break;
    }
    changed = true;
  }
  if (closedir(dir) != 0) {
    LOGE_AS(kRoutine, "failed closing directory %s", IAR_DB_PERSIST_DIR);
    return -EINVAL;
  }
  // The promotions are on the device before any hash segment goes, so that a
  // power cut cannot undo them and keep the segments' removal.
  if (changed) {
    if (int ret = sync_db_dir(IAR_DB_PERSIST_DIR, kRoutine); ret != 0 && result == 0) result = ret;
  }
  if (result != 0) return result;
  changed = false;

  dir = opendir(IAR_DB_PERSIST_DIR);
  if (dir == nullptr) {
    LOGE_AS(kRoutine, "failed opening directory %s after closing it", IAR_DB_PERSIST_DIR);
    return -EINVAL;
  }
  while (struct dirent* e = readdir(dir)) {
    if (!ends_with(e->d_name, kHsg)) continue;
    if ((result = pending_paths(e->d_name, sizeof(kHsg) - 1, src, dst, kRoutine)) != 0) break;
    LOGD_AS(kRoutine, "removing: %s", src);
    if (int ret = remove(src); ret != 0) {
      int err = errno;
      LOGE_AS(kRoutine, "removing %s failed (%d), [%d] [%s]", src, ret, err, strerror(err));
      result = -err;
      break;
    }
    changed = true;
  }
  if (closedir(dir) != 0) {
    LOGE_AS(kRoutine, "failed closing directory %s", IAR_DB_PERSIST_DIR);
    return -EINVAL;
  }
  if (changed) {
    if (int ret = sync_db_dir(IAR_DB_PERSIST_DIR, kRoutine); ret != 0 && result == 0) result = ret;
  }
  return result;
}

extern "C" VEKAR_EXPORT int32_t iar_db_copy_iar_db(void) {
  static constexpr char kRoutine[] = "iar_db_copy_iar_db";
  int ret = move_files_to_uefi_path();
  if (ret != 0) LOGE_AS(kRoutine, "failed to move iar db files to uefi partition ret [%d]", ret);
  return ret;
}
