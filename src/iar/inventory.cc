// Inventory phases for the images that are files of their own: the SP
// firmware file, the platform's non-UEFI app and the caller's 3rd-party apps,
// and the writing of the records they found.
#define LOG_TAG "iarlib"

#include "iar/inventory.h"

#include <errno.h>
#include <string.h>

#include "common/log.h"
#include "common/strings.h"
#include "iar/hash_helpers.h"
#include "iar_db/image_names.h"
#include "vekar/vekar_elf.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_iar_db.h"
#include "vekar/vekar_types.h"

namespace vekar {
namespace {

constexpr size_t kFirmwareNameSize = 10;
constexpr uint64_t kInnerElfMinSize = 0x40000;
constexpr const char kFirmwareExt[] = ".b01";
constexpr const char kNonUefiAppBase[] = "macch";
constexpr char kFwRoutine[] = "calc_and_store_fw_info";
constexpr char kNonUefiRoutine[] = "calc_and_store_gex_non_uefi_apps_info";
constexpr char kAppsRoutine[] = "calc_and_store_3rd_party_apps_info";

// A record for an image whose segment is in the shared buffer (so its name
// fits a name entry): 0 with *out, or -ERANGE when every entry is taken.
int add_record(iar_inventory& inv, const char* name, const char* path, inventory_record::copy files,
               inventory_record** out) {
  if (!is_usable_image_name(name, "iar_activate_ex")) return -EINVAL;
  if (inv.record_count >= IAR_MAX_SEGMENTS || strlen(name) >= IAR_IMAGE_NAME_SIZE ||
      strlen(path) >= IAR_PATH_SIZE) {
    LOGE_AS("iar_activate_ex", "no room to record %s", name);
    return -ERANGE;
  }
  inventory_record& rec = inv.records[inv.record_count++];
  rec = inventory_record{};
  copy_str(rec.name, sizeof(rec.name), name);
  copy_str(rec.path, sizeof(rec.path), path);
  rec.files = files;
  *out = &rec;
  return 0;
}

int store_firmware_record(const inventory_record& rec) {
  int ret = iar_db_store_firmware_images(rec.name, true);
  if (ret != 0) {
    LOGE_AS(kFwRoutine, "storing FW images failed [%d].\n", ret);
    return ret;
  }
  LOGD_AS(kFwRoutine, "store FW image succeeded\n");
  ret = iar_db_store_image_hash(rec.name, rec.hash, sizeof(rec.hash), true);
  if (ret != 0) {
    LOGE_AS(kFwRoutine, "storing FW hash failed [%d].\n", ret);
    return ret;
  }
  LOGD_AS(kFwRoutine, "store FW hash succeeded\n");
  return 0;
}

int store_app_record(const inventory_record& rec) {
  const bool platform = rec.files == inventory_record::copy::app;
  const char* routine = platform ? kNonUefiRoutine : kAppsRoutine;
  int ret = iar_db_store_image_hash(rec.name, rec.hash, sizeof(rec.hash), true);
  if (ret != 0) {
    LOGE_AS(routine, "failed storing hash for %s: overwrite: true", rec.name);
    return ret;
  }
  if (!platform) return 0;
  ret = iar_db_store_app_image(rec.name, nullptr, true);
  if (ret != 0) {
    LOGE_AS(routine, "failed to store App image [%s] in IAR-DB (no overwrite). ret [%d]", rec.path, ret);
    // A positive result is passed over.
    return ret < 0 ? ret : 0;
  }
  LOGD_AS(routine, "store GEX non-uefi apps hash succeeded\n");
  return 0;
}

}  // namespace

int store_inventory_records(const iar_inventory& inv) {
  for (size_t i = 0; i < inv.record_count; ++i) {
    const inventory_record& rec = inv.records[i];
    const int ret = rec.files == inventory_record::copy::firmware ? store_firmware_record(rec) : store_app_record(rec);
    if (ret != 0) return ret;
  }
  return 0;
}

// The buffer is cleared first because it serves every image in turn, so a short segment is not
// followed by the tail of a longer earlier one.
int get_hash_segment(iar_inventory& inv, const uint8_t* image, size_t length) {
  memset(inv.seg, 0, IAR_SEG_BUF_SIZE);
  return get_segment_from_elf_ex(image, length, inv.seg, IAR_SEG_BUF_SIZE, 0, HASH_SEG_FLAGS);
}

// Both failing steps end here with the message of `phase`, which lets phases share this path and
// still be told apart in the log.
int add_image_segment(iar_inventory& inv, const uint8_t* image, size_t length, const char* name, const char* phase) {
  int ret = get_hash_segment(inv, image, length);
  if (ret < 0) {
    LOGE_AS(phase, "getting segment from ELF failed [%d].\n", ret);
    return ret;
  }
  // Here ret still holds the segment size. A size of 0 passes the check above but is refused by
  // this call with -EINVAL.
  ret = iar_add_seg_to_shared_buf(name, inv.shared, inv.seg, static_cast<uint32_t>(ret));
  if (ret != 0) {
    LOGE_AS(phase, "adding segment to shared buf failed [%d].\n", ret);
    return ret;
  }
  return 0;
}

int calc_and_store_fw_info(iar_inventory& inv) {
  static constexpr const char* kRoutine = kFwRoutine;
  char fw_name[kFirmwareNameSize] = {};
  int ret = get_firmware_name(fw_name, sizeof(fw_name));
  if (ret < 0) return ret;
  g_soc_ver = fw_name[4];
  g_fw_type = fw_name[5];
  LOGD_AS(kRoutine, "soc_ver [%c] fw_type [%c].\n", g_soc_ver, g_fw_type);

  memset(inv.work, 0, IAR_WORK_BUF_SIZE);
  inv.work_used = 0;
  char path[IAR_PATH_SIZE] = {};
  copy_str(path, sizeof(path), IAR_IMAGE_DIR);
  append_str(path, sizeof(path), fw_name);
  append_str(path, sizeof(path), kFirmwareExt);

  uint64_t size = 0;
  if (get_file_size(path, &size) != 0 || size == 0) {
    LOGD_AS(kRoutine, "can't get fw file [%s] size.\n", path);
    return -ENODEV;
  }
  if (size < kInnerElfMinSize)
    LOGE_AS(kRoutine, "file [%s] size [%d] too small for inner ELF.\n", path, static_cast<int>(size));
  LOGD_AS(kRoutine, "file [%s] size [%d].\n", path, static_cast<int>(size));

  ret = read_file_to_buf(path, inv.work, IAR_WORK_BUF_SIZE);
  if (ret < 0) {
    LOGE_AS(kRoutine, "reading file to buf failed [%d].\n", ret);
    return ret;
  }
  inv.work_used = static_cast<size_t>(ret);

  LOGD_AS(kRoutine, "Get hash-segment from inner ELF");
  ret = get_hash_segment(inv, inv.work, IAR_WORK_BUF_SIZE);
  if (ret < 0) {
    LOGE_AS(kRoutine, "getting FW hash segment failed [%d].\n", ret);
    return ret;
  }
  ret = iar_add_seg_to_shared_buf(fw_name, inv.shared, inv.seg, static_cast<uint32_t>(ret));
  if (ret != 0) return ret;

  inventory_record* rec = nullptr;
  if ((ret = add_record(inv, fw_name, path, inventory_record::copy::firmware, &rec)) != 0) return ret;
  ret = calc_file_hash(path, rec->hash);
  if (ret != 0) {
    LOGE_AS(kRoutine, "calc FW hash failed [%d].\n", ret);
    return ret;
  }
  LOGD_AS(kRoutine, "calc FW hash succeeded\n");
  return 0;
}

int calc_and_store_gex_non_uefi_apps_info(iar_inventory& inv) {
  static constexpr const char* kRoutine = kNonUefiRoutine;
  char name[IAR_IMAGE_NAME_SIZE] = {};
  copy_str(name, sizeof(name), kNonUefiAppBase);
  const char chars[3] = {g_soc_ver, g_fw_type, '\0'};
  append_str(name, sizeof(name), chars);
  LOGI_AS(kRoutine, "==== start handle non-uefi app [%s] =====", name);

  memset(inv.work, 0, IAR_WORK_BUF_SIZE);
  inv.work_used = 0;
  int ret = read_app_to_buf(name, inv.work, IAR_WORK_BUF_SIZE);
  if (ret < 0) {
    LOGE_AS(kRoutine, "failed getting app size");
    return ret;
  }
  inv.work_used = static_cast<size_t>(ret);
  LOGD_AS(kRoutine, "gex app [%s] file size [%d] KB", name, ret / 1024);

  ret = add_image_segment(inv, inv.work, IAR_WORK_BUF_SIZE, name, kRoutine);
  if (ret != 0) return ret;

  char path[IAR_PATH_SIZE] = {};
  get_app_path(name, path);
  inventory_record* rec = nullptr;
  if ((ret = add_record(inv, name, path, inventory_record::copy::app, &rec)) != 0) return ret;
  ret = calc_file_hash(path, rec->hash);
  if (ret != 0) {
    LOGE_AS(kRoutine, "calc app hash failed [%d].\n", ret);
    return ret;
  }
  return 0;
}

int calc_and_store_3rd_party_apps_info(iar_inventory& inv, const char** paths, const char** names,
                                       uint32_t count) {
  static constexpr const char* kRoutine = kAppsRoutine;
  LOGI_AS(kRoutine, "==== start handle 3rd party apps  =====");
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = names[i];
    const char* path = paths[i];
    if (name == nullptr || path == nullptr) {
      LOGE_AS(kRoutine, "Null app info");
      return -EINVAL;
    }
    LOGD_AS(kRoutine, "Start handling app [%s] path [%s]", name, path);

    memset(inv.work, 0, IAR_WORK_BUF_SIZE);
    inv.work_used = 0;
    int ret = read_file_to_buf(path, inv.work, IAR_WORK_BUF_SIZE);
    if (ret < 0) {
      LOGE_AS(kRoutine, "failed getting app size");
      return ret;
    }
    inv.work_used = static_cast<size_t>(ret);

    ret = add_image_segment(inv, inv.work, IAR_WORK_BUF_SIZE, name, kRoutine);
    if (ret != 0) return ret;

    inventory_record* rec = nullptr;
    if ((ret = add_record(inv, name, path, inventory_record::copy::none, &rec)) != 0) return ret;
    ret = calc_file_hash(path, rec->hash);
    if (ret != 0) {
      LOGE_AS(kRoutine, "%s calc app hash failed [%d].\n", name, ret);
      return ret;
    }
  }
  LOGD_AS(kRoutine, "num of 3rd party apps: %d", static_cast<int>(count));
  return 0;
}

}  // namespace vekar
