// Firmware update detection: the SHA-256 of the installed firmware file
// against the hash recorded in the IAR database. The worker also leaves the
// firmware name, its path and the file itself with its caller, for the image
// update check that goes on with them.
#define LOG_TAG "iarlib"

#include <errno.h>
#include <string.h>

#include "common/heap_block.h"
#include "common/log.h"
#include "common/strings.h"
#include "iar/hash_helpers.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_iar_db.h"
#include "vekar/vekar_iar_update.h"

namespace vekar {
namespace {

constexpr const char kRoutine[] = "iar_check_if_fw_update_imp";
constexpr const char kFirmwareExt[] = ".b01";
constexpr uint64_t kInnerElfMinSize = 0x80000;
// The buffers iar_check_if_fw_update hands its worker.
constexpr size_t kCheckNameSize = 10;
constexpr size_t kCheckPathSize = 100;

// Reads the firmware file into the work buffer (at most IAR_WORK_BUF_SIZE
// bytes). The file's size as examined here; -ENODEV when it cannot be
// examined or is empty; the failure of the read.
int read_firmware_to_buf(const char* path, uint8_t* work_buf) {
  static constexpr char kRoutine[] = "read_firmware_to_buf";
  uint64_t size = 0;
  if (get_file_size(path, &size) != 0 || size == 0 || size > static_cast<uint64_t>(INT32_MAX)) {
    LOGD_AS(kRoutine, "can't get fw file [%s] size.\n", path);
    return -ENODEV;
  }
  const int isize = static_cast<int>(size);
  if (size < kInnerElfMinSize) LOGE_AS(kRoutine, "file [%s] size [%d] too small for inner ELF.\n", path, isize);
  LOGD_AS(kRoutine, "file [%s] size [%d].\n", path, isize);
  int ret = read_file_to_buf(path, work_buf, IAR_WORK_BUF_SIZE);
  if (ret < 0) {
    LOGE_AS(kRoutine, "reading file to buf failed [%d].\n", ret);
    return ret;
  }
  return isize;
}

int check_if_fw_update(uint8_t* new_hash, char* name, size_t name_size, char* path, size_t path_size,
                       uint8_t* work_buf, bool* updated) {
  int ret = get_firmware_name(name, name_size);
  if (ret < 0) {
    LOGE_AS(kRoutine, "failed to get firmware name. ret [%d]", ret);
    return ret;
  }
  LOGD_AS(kRoutine, "fw_name [%s]", name);

  uint8_t stored[IAR_HASH_SIZE] = {};
  ret = iar_db_get_image_hash(name, stored, sizeof(stored));
  if (ret < 0) {
    LOGE_AS(kRoutine, "failed to get hash from IAR DB. ret [%d], continue anyway", ret);
  } else if (ret != static_cast<int>(IAR_HASH_SIZE)) {
    LOGE_AS(kRoutine, "Invalid hash size read from iardb: [%d], continue anyway", ret);
  }

  memset(path, 0, path_size);
  const size_t dir_len = copy_str(path, path_size, IAR_IMAGE_DIR);
  if (dir_len >= path_size) {
    LOGE_AS(kRoutine, "failed to copy FW path. len [%zu]", dir_len);
    return -EMSGSIZE;
  }
  append_str(path, path_size, name);
  append_str(path, path_size, kFirmwareExt);

  // A file that cannot be examined is reported as size 0.
  uint64_t size = 0;
  if (get_file_size(path, &size) != 0) size = 0;
  LOGD_AS(kRoutine, "firmware file size: [%zu]", static_cast<size_t>(size));
  if (size == 0) {
    LOGE_AS(kRoutine, "Illegal FW file size: [%zu]", static_cast<size_t>(size));
    return -EINVAL;
  }

  const int fw_size = read_firmware_to_buf(path, work_buf);
  if (fw_size < 0 || static_cast<uint64_t>(fw_size) != size) {
    LOGE_AS(kRoutine, "Illegal fw_size: %d", fw_size);
    return -EINVAL;
  }

  uint8_t hash[IAR_HASH_SIZE] = {};
  ret = calc_file_hash(path, hash);
  if (ret < 0) {
    LOGE_AS(kRoutine, "Fail to calculate fw hash %d", ret);
    return ret;
  }
  memcpy(new_hash, hash, sizeof(hash));
  *updated = memcmp(hash, stored, sizeof(hash)) != 0;
  return 0;
}

}  // namespace
}  // namespace vekar

using namespace vekar;

extern "C" int iar_check_if_fw_update_imp(uint8_t* new_hash, char* name, size_t name_size, char* path,
                                          size_t path_size, uint8_t* work_buf, bool* updated) {
  if (updated != nullptr) *updated = false;
  if (new_hash == nullptr || name == nullptr || path == nullptr || work_buf == nullptr || updated == nullptr) {
    LOGE_AS(kRoutine, "fail- NULL ptr");
    return -EINVAL;
  }
  return check_if_fw_update(new_hash, name, name_size, path, path_size, work_buf, updated);
}

extern "C" int iar_check_if_fw_update(bool* updated) {
  static constexpr char kRoutine[] = "iar_check_if_fw_update";
  heap_block work = heap_block::zeroed(IAR_WORK_BUF_SIZE);
  if (!work.ok()) {
    LOGE_AS(kRoutine, "malloc() buf failed");
    return -ENOMEM;
  }
  uint8_t hash[IAR_HASH_SIZE] = {};
  char name[kCheckNameSize] = {};
  char path[kCheckPathSize] = {};
  int ret = iar_check_if_fw_update_imp(hash, name, sizeof(name), path, sizeof(path), work.get(), updated);
  if (ret < 0) LOGE_AS(kRoutine, "checking if fw was updated failed: [%d]", ret);
  return ret;
}
