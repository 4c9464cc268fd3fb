// Turns image names into database paths in buffers of IAR_DB_NAME_SIZE bytes. One builder takes
// its extension from a table, the other an optional one from the caller; both refuse a path that
// does not fit. The lookup by image name classifies the image to pick the directory, then uses the
// table builder.
#define LOG_TAG "iardb"

#include "iar_db/image_names.h"

#include <errno.h>
#include <string.h>

#include "common/log.h"
#include "common/strings.h"
#include "vekar/vekar_iar_db.h"

namespace vekar {
namespace {

// Indexed by iar_db_file_type, so the order has to follow that enum; each entry brings its own
// dot.
constexpr const char* kExtensions[IAR_DB_FILE_TYPE_COUNT] = {
    ".mac", ".hsh", ".hsh.new", ".sig", ".sig.new", ".hsg", ".b01",
};

}  // namespace

const char* iar_db_extension(iar_db_file_type type) {
  return type < IAR_DB_FILE_TYPE_COUNT ? kExtensions[type] : nullptr;
}

// Dots are refused only as the whole name: "a..b" passes, while "a/b" fails for its slash.
bool is_usable_image_name(const char* name, const char* routine) {
  if (name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
    return true;
  }
  LOGE_AS(routine, "invalid image name [%s], refusing to use it as a file name", name);
  return false;
}

// No separator is added, so dir has to end in a slash; after a failure dest may hold a partial
// path.
int construct_iar_db_file_name(const char* name, const char* dir, iar_db_file_type type, char* dest) {
  static constexpr char kRoutine[] = "construct_iar_db_file_name";
  if (copy_str(dest, IAR_DB_NAME_SIZE, dir) >= IAR_DB_NAME_SIZE) {
    LOGE_AS(kRoutine, "failed copying iar_db path");
    return -EINVAL;
  }
  if (append_str(dest, IAR_DB_NAME_SIZE, name) >= IAR_DB_NAME_SIZE) {
    LOGE_AS(kRoutine, "failed copying iar_db file name");
    return -EINVAL;
  }
  const char* ext = iar_db_extension(type);
  if (ext == nullptr || append_str(dest, IAR_DB_NAME_SIZE, ext) >= IAR_DB_NAME_SIZE) {
    LOGE_AS(kRoutine, "failed copying iar_db file extension");
    return -EINVAL;
  }
  return 0;
}

int get_image_full_name(const char* name, char* dest, size_t dest_size, iar_db_file_type type) {
  static constexpr char kRoutine[] = "get_image_full_name";
  // Starts out of range, so that a lookup that succeeds without setting it is refused below.
  uint32_t image_type = IMAGE_TYPE_COUNT;
  int ret = get_iar_image_type(name, &image_type);
  if (ret < 0) {
    LOGE_AS(kRoutine, "failed getting iar db app type for: %s, ret: %d", name, ret);
    return -EFAULT;
  }
  if (image_type >= IMAGE_TYPE_COUNT) {
    LOGE_AS(kRoutine, "Invalid app type for: %s: %d", name, static_cast<int>(image_type));
    return -EINVAL;
  }
  bool uefi = is_uefi_image_type(image_type);
  LOGD_AS(kRoutine, "image_type: %d, is_uefi_image: %d", static_cast<int>(image_type), uefi ? 1 : 0);

  // Built locally because the builder assumes a full-size buffer; dest may be smaller and stays
  // untouched on failure.
  char path[IAR_DB_NAME_SIZE];
  ret = construct_iar_db_file_name(name, uefi ? IAR_DB_KIVNVM_DIR : IAR_DB_PERSIST_DIR, type, path);
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed constructing iar_db file name ret %d", ret);
    return -EFAULT;
  }
  size_t len = strlen(path);
  // The length leaves out the terminator: a 32-character path needs a dest_size of at least 33.
  if (len >= dest_size) {
    LOGE_AS(kRoutine, "file name length (%zu) is larger than supplied buffer size: %zu", len, dest_size);
    return -EMSGSIZE;
  }
  memcpy(dest, path, len + 1);
  return 0;
}

int construct_full_file_name(const char* file, const char* ext, const char* dir, char* dest) {
  static constexpr char kRoutine[] = "construct_full_file_name";
  if (copy_str(dest, IAR_DB_NAME_SIZE, dir) >= IAR_DB_NAME_SIZE) {
    LOGE_AS(kRoutine, "failed copying tevo image path");
    return -EINVAL;
  }
  bool fits = append_str(dest, IAR_DB_NAME_SIZE, file) < IAR_DB_NAME_SIZE;
  // File "a" with ext "b" becomes "a.b"; a null ext adds not even the dot.
  if (fits && ext != nullptr) {
    fits = append_str(dest, IAR_DB_NAME_SIZE, ".") < IAR_DB_NAME_SIZE &&
           append_str(dest, IAR_DB_NAME_SIZE, ext) < IAR_DB_NAME_SIZE;
  }
  if (!fits) {
    LOGE_AS(kRoutine, "failed copying tevo image file name");
    return -EINVAL;
  }
  return 0;
}

}  // namespace vekar
