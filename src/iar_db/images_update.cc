// The image update check: which SP images changed since activation, their
// new hashes and copies recorded as pending, and their hash segments put into
// a buffer shared with the SP's IAR service for the CMAC calculation. The
// buffer outlives the check; images_update_store.cc reads the CMACs from it.
//
// The firmware file packs the firmware's own image, then nvm, asym, crypt,
// keym, then the 3rd-party UEFI apps. The walk over it keeps a position that
// moves past an image only when it is taken, and never reads beyond the bytes
// that were read from the file.
#define LOG_TAG "iarlib"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "common/heap_block.h"
#include "common/log.h"
#include "common/strings.h"
#include "iar/hash_helpers.h"
#include "iar/iar_protocol.h"
#include "iar/iar_state.h"
#include "iar/inventory.h"
#include "iar/platform_apps.h"
#include "iar/shared_buf.h"
#include "iar_db/db_file_writer.h"
#include "iar_db/images_update.h"
#include "iar_db/update_buffer.h"
#include "vekar/vekar_elf.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_iar_db.h"
#include "vekar/vekar_iar_update.h"
#include "vekar/vekar_types.h"

namespace vekar {
namespace {

constexpr const char kRoutine[] = "iar_check_kiv_images_update";
constexpr const char k3rdPartyRoutine[] = "check_3rd_party_apps_update";
constexpr size_t kFwNameSize = 32;
constexpr uint32_t kMax3rdPartyApps = 5;
constexpr size_t k3rdPartyNameSize = 256;

// One update check's state: the buffers, the firmware and the position in
// the firmware file.
struct update_check {
  iar_inventory inv;
  char fw_name[kFwNameSize] = {};
  char fw_path[IAR_PATH_SIZE] = {};
  uint64_t fw_size = 0;
  bool fw_updated = false;
  size_t pos = 0;  // in the firmware file: where the next packed image is searched
};

uint32_t remain(const update_check& c) {
  return static_cast<uint32_t>(c.inv.work_used > c.pos ? c.inv.work_used - c.pos : 0);
}

int read_fw_file(update_check& c) {
  return read_update_fw_file(c.fw_path, c.inv.work, &c.fw_size, &c.inv.work_used);
}

// Step of the firmware itself.
int check_firmware(update_check& c) {
  uint8_t new_hash[IAR_HASH_SIZE] = {};
  int ret = iar_check_if_fw_update_imp(new_hash, c.fw_name, sizeof(c.fw_name), c.fw_path, sizeof(c.fw_path),
                                       c.inv.work, &c.fw_updated);
  if (ret < 0) {
    LOGD_AS(kRoutine, "Fail to check if fw was updated");
    return ret;
  }
  if (!c.fw_updated) return 0;

  LOGD_AS(kRoutine, "storing %s.hsh to temporary file", c.fw_name);
  ret = iar_db_store_image_hash(c.fw_name, new_hash, sizeof(new_hash), false);
  if (ret < 0) {
    LOGE_AS(kRoutine, "failed storing hash for %s: overwrite: false", c.fw_name);
    return ret;
  }
  LOGD_AS(kRoutine, "storing %s to temporary file", c.fw_name);
  ret = iar_db_store_firmware_images(c.fw_name, false);
  if (ret != 0) {
    LOGE_AS(kRoutine, "%s: failed to store fw image (no overwrite). ret [%d]", c.fw_path, ret);
    return ret;
  }
  ret = get_segment_from_elf_ex(c.inv.work, IAR_WORK_BUF_SIZE, c.inv.seg, IAR_SEG_BUF_SIZE, 0, HASH_SEG_FLAGS);
  if (ret < 0) {
    LOGE_AS(kRoutine, "%s: failed to get segment from elf. ret [%d]", c.fw_path, ret);
    return ret;
  }
  ret = iar_add_seg_to_shared_buf(c.fw_name, update_buf(), c.inv.seg, static_cast<uint32_t>(ret));
  if (ret < 0) {
    LOGE_AS(kRoutine, "%s: failed to add segment to shared buf. ret [%d]", c.fw_path, ret);
    return ret;
  }
  LOGD_AS(kRoutine, "%s: Done with adding hash segment to shared buf. g_num_of_image: %u", c.fw_path,
          g_num_of_image);
  return 0;
}

// The platform's non-UEFI app: updated when its file's hash differs from the
// stored one. On return *updated tells; the segment is in the segment buffer
// (its length the result) when it is.
int check_non_uefi_app(update_check& c, const char* name, bool* updated) {
  *updated = false;
  LOGD_AS(kRoutine, "app name [%s]", name);
  uint8_t hash[IAR_HASH_SIZE] = {};
  int ret = iar_db_get_image_hash(name, hash, sizeof(hash));
  if (ret < 0) {
    LOGE_AS(kRoutine, "failed to get hash from IAR DB. ret [%d], continue anyway", ret);
  } else if (ret != static_cast<int>(IAR_HASH_SIZE)) {
    LOGE_AS(kRoutine, "Invalid hash size read from iardb: [%d], continue anyway", ret);
  }
  uint8_t stored[IAR_HASH_SIZE];
  memcpy(stored, hash, sizeof(stored));
  char app_path[IAR_PATH_SIZE] = {};
  get_app_path(name, app_path);
  (void)calc_file_hash(app_path, hash);  // a failure leaves the stored hash: not updated
  if (memcmp(hash, stored, sizeof(hash)) == 0) return 0;
  *updated = true;

  LOGD_AS(kRoutine, "Calculated App hash different than IAR-DB hash (%s).", name);
  memset(c.inv.seg, 0, IAR_SEG_BUF_SIZE);
  LOGD_AS(kRoutine, "storing %s.hsh to temporary file", name);
  ret = iar_db_store_image_hash(name, hash, sizeof(hash), false);
  if (ret < 0) {
    LOGE_AS(kRoutine, "failed storing hash for %s: overwrite: false", name);
    return ret;
  }
  // The firmware file's size is the limit, within the work buffer.
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(c.fw_size, IAR_WORK_BUF_SIZE));
  memset(c.inv.work, 0, limit);
  c.inv.work_used = 0;
  const int app_size = read_app_to_buf(name, c.inv.work, limit);
  LOGD_AS(kRoutine, "App %s file size: %d KB", name, app_size / 1024);
  if (app_size <= 0) {
    LOGE_AS(kRoutine, "Illegal app_size: %d", app_size);
    return app_size < 0 ? app_size : -EINVAL;
  }
  LOGD_AS(kRoutine, "storing %s to temporary file", name);
  ret = iar_db_store_app_image(name, nullptr, false);
  if (ret != 0) {
    LOGE_AS(kRoutine, "%s: failed to store fw image (no overwrite). ret [%d]", app_path, ret);
    return ret;
  }
  ret = get_segment_from_elf_ex(c.inv.work, limit, c.inv.seg, IAR_SEG_BUF_SIZE, 0, HASH_SEG_FLAGS);
  if (ret < 0) {
    LOGE_AS(kRoutine, "%s: failed to get segment from elf. ret [%d]", name, ret);
    return ret;
  }
  return ret;
}

// One of the four apps packed after the firmware's image: taken when the
// firmware is updated. The segment length, or 0 when not taken.
int check_packed_app(update_check& c, const char* name) {
  LOGD_AS(kRoutine, "remain_size [0x%08x]", remain(c));
  const size_t found = c.pos < c.inv.work_used ? find_elf_magic(c.inv, c.pos) : kNotFound;
  if (found == kNotFound) {
    LOGD_AS(kRoutine, "didn't find .ELF for [%s]", name);
    return -EINVAL;
  }
  LOGD_AS(kRoutine, "Found ELF header for GEX uefi app [%s]", name);
  const int len = packed_image_size(c.inv, found);
  if (len < 0) {
    LOGE_AS(kRoutine, "error get elf size for app [%s]", name);
    return -EINVAL;
  }
  if (!c.fw_updated) return 0;

  LOGD_AS(kRoutine, "Calculated App hash different than IAR-DB hash (%s).", name);
  int ret = get_hash_segment(c.inv, c.inv.work + found, static_cast<size_t>(len));
  if (ret < 0) {
    LOGE_AS(kRoutine, "getting segment from ELF failed [%d].\n", ret);
    return ret;
  }
  c.pos = found + static_cast<size_t>(len);
  return ret;
}

// Adds a platform app's segment (in the segment buffer) under its name.
int add_app_segment(update_check& c, const char* name, int seg_len) {
  int ret = iar_add_seg_to_shared_buf(name, update_buf(), c.inv.seg, static_cast<uint32_t>(seg_len));
  if (ret < 0) {
    LOGE_AS(kRoutine, "%s: failed to add segment to shared buf. ret [%d]", name, ret);
    return ret;
  }
  LOGD_AS(kRoutine, "%s: Done with adding hash segment to shared buf. g_num_of_image: %d", name,
          static_cast<int>(g_num_of_image));
  return 0;
}

// The platform's apps: the four packed ones, then the non-UEFI one.
int check_gex_apps(update_check& c) {
  LOGD_AS(kRoutine, "++++ Check if GEX apps were updated ++");
  g_soc_ver = c.fw_name[4];
  g_fw_type = c.fw_name[5];
  if (int ret = read_fw_file(c); ret != 0) return ret;
  const int fw_len = packed_image_size(c.inv, 0);
  if (fw_len < 0) {
    LOGE_AS(kRoutine, "error get elf size for [%s]", c.fw_name);
    return -EINVAL;
  }
  c.pos = static_cast<size_t>(fw_len);
  LOGD_AS(kRoutine, "remain_size [0x%08x]", remain(c));

  for (const char* base : kPackedGexApps) {
    char name[kAppImageNameSize];
    app_image_name(name, base, g_soc_ver, g_fw_type);
    const int seg_len = check_packed_app(c, name);
    if (seg_len < 0) return seg_len;
    if (seg_len == 0) continue;
    if (int ret = add_app_segment(c, name, seg_len); ret < 0) return ret;
  }

  char name[kAppImageNameSize];
  app_image_name(name, kNonUefiGexApp, g_soc_ver, g_fw_type);
  bool updated = false;
  const int seg_len = check_non_uefi_app(c, name, &updated);
  if (seg_len < 0) return seg_len;
  return updated ? add_app_segment(c, name, seg_len) : 0;
}

// The 3rd-party UEFI apps after "keym", taken when the firmware is updated.
int check_3rd_party_uefi_apps(update_check& c) {
  LOGD_AS(kRoutine, "++++ Check 3rd party UEFI applications ++++");
  if (int ret = read_fw_file(c); ret != 0) return ret;
  LOGD_AS(kRoutine, "remain_size [0x%08x]", remain(c));
  for (int k = 0; c.pos < c.inv.work_used; ++k) {
    char name[IAR_IMAGE_NAME_SIZE] = {'u', 'e', 'f', 'i', static_cast<char>('0' + k), '\0'};
    LOGD_AS(kRoutine, "remain_size [0x%08x]", remain(c));
    const size_t found = find_elf_magic(c.inv, c.pos);
    if (found == kNotFound) break;
    LOGD_AS(kRoutine, "Found ELF header for 3rd party uefi app [%s]", name);
    const int len = packed_image_size(c.inv, found);
    if (len < 0) {
      LOGE_AS(kRoutine, "error finding elf size for app %s", name);
      return -EINVAL;
    }
    LOGD_AS(kRoutine, "3rd party uefi app [%s] image size [%d] KB", name, len / 1024);
    int ret = get_hash_segment(c.inv, c.inv.work + found, static_cast<size_t>(len));
    if (ret < 0) {
      LOGE_AS(kRoutine, "getting segment from ELF failed [%d].\n", ret);
      return ret;
    }
    ret = iar_add_seg_to_shared_buf(name, update_buf(), c.inv.seg, static_cast<uint32_t>(ret));
    if (ret < 0) {
      LOGE_AS(kRoutine, "adding segment to shared buf failed [%d].\n", ret);
      return ret;
    }
    c.pos = found + static_cast<size_t>(len);
  }
  return 0;
}

// 3rd-party apps whose new image the pre-load hook recorded (".hsg"). 0 or
// the failure that stopped the step; *listed is the number of names found.
int check_3rd_party_apps_update(update_check& c, uint32_t* listed) {
  *listed = 0;
  memset(c.inv.seg, 0, IAR_SEG_BUF_SIZE);
  char names[kMax3rdPartyApps][k3rdPartyNameSize] = {};
  uint32_t count = 0;
  int ret = iar_db_get_hash_segment_files_names(&names[0][0], kMax3rdPartyApps, k3rdPartyNameSize, &count);
  if (ret < 0) {
    LOGE_AS(k3rdPartyRoutine, "failed to get .hsg files names. ret [%d]", ret);
    return ret;
  }
  count = std::min(count, kMax3rdPartyApps);
  *listed = count;
  LOGD_AS(k3rdPartyRoutine, "number of 3rd party sw updates: %d", static_cast<int>(count));
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = names[i];
    if (g_num_of_image >= MAX_UPDATED_APPS) {
      LOGE_AS(k3rdPartyRoutine, "num_of_updated_images (%d) >= MAX_UPDATED_APPS (%d). exiting",
              static_cast<int>(g_num_of_image), MAX_UPDATED_APPS);
      return -ERANGE;
    }
    LOGD_AS(k3rdPartyRoutine, "get .hsg file for: %s", name);
    ret = iar_db_get_image_hash_seg(name, c.inv.seg);
    if (ret < 0) {
      LOGE_AS(k3rdPartyRoutine, "failed to get .hsg files names. ret [%d]", ret);
      return ret;
    }
    // A refused segment is not counted: the buffer and g_num_of_image stay
    // as they were.
    ret = iar_add_seg_to_shared_buf(name, update_buf(), c.inv.seg, static_cast<uint32_t>(ret));
    if (ret < 0) {
      LOGE_AS(k3rdPartyRoutine, "%s: failed to add segment to shared buf. ret [%d]", name, ret);
      return ret;
    }
    LOGD_AS(k3rdPartyRoutine, "%s: Done with adding hash segment to shared buf. g_num_of_image: %u", name,
            g_num_of_image);
  }
  return 0;
}

// Steps 6 to 12 of the check, with the buffers allocated.
int run_check(update_check& c, dma_buffer& shared) {
  if (shared.begin_cpu_access() != 0) {
    LOGE_AS(kRoutine, "vekar_sync_start failure. \n");
    return -EFAULT;
  }
  memset(c.inv.work, 0, IAR_WORK_BUF_SIZE);
  memset(c.inv.seg, 0, IAR_SEG_BUF_SIZE);
  memset(shared.data(), 0, IAR_SHARED_BUF_SIZE);
  int ret = iar_set_buffer_cmd(shared.data(), shared.fd());
  if (ret != 0) return ret;

  if ((ret = check_firmware(c)) < 0) return ret;
  if ((ret = check_gex_apps(c)) < 0) return ret;
  if (c.fw_updated && (ret = check_3rd_party_uefi_apps(c)) < 0) return ret;

  uint32_t listed = 0;
  ret = check_3rd_party_apps_update(c, &listed);
  if (ret < 0) LOGE_AS(kRoutine, "failed to handle 3rd party apps. ret [%d]. Continue anyway", ret);

  LOGD_AS(kRoutine, "total num of updated images: %d. from which %d are third party images",
          static_cast<int>(g_num_of_image), static_cast<int>(listed));
  return static_cast<int>(g_num_of_image);
}

// The check's work and segment buffers and a fresh shared buffer, kept in
// place of the previous check's: 0 or -ENOMEM.
int allocate_check_buffers(heap_block& work, heap_block& seg) {
  // The previous check's buffer goes first: a failed allocation below leaves
  // none for the next check to release again.
  keep_update_buffer(dma_buffer());

  work = heap_block::zeroed(IAR_WORK_BUF_SIZE);
  if (!work.ok()) {
    LOGE_AS(kRoutine, "malloc() buf failed");
    return -ENOMEM;
  }
  seg = heap_block::zeroed(IAR_SEG_BUF_SIZE);
  if (!seg.ok()) {
    LOGE_AS(kRoutine, "malloc() seg failed");
    return -ENOMEM;
  }
  dma_buffer shared = dma_buffer::allocate(IAR_SHARED_BUF_SIZE);
  if (!shared.ok()) {
    LOGE_AS(kRoutine, "ion malloc failure.\n");
    return -ENOMEM;
  }
  keep_update_buffer(std::move(shared));
  return 0;
}

}  // namespace

int read_update_fw_file(const char* path, uint8_t* work, uint64_t* size, size_t* used) {
  // A file that cannot be examined has size 0 here: the read then fails.
  *size = 0;
  get_file_size(path, size);
  LOGD_AS(kRoutine, "fw file size [0x%08x]", static_cast<unsigned>(*size));
  *used = 0;
  int ret = read_file_to_buf(path, work, IAR_WORK_BUF_SIZE);
  if (ret < 0 || static_cast<uint64_t>(ret) != *size) {
    LOGE_AS(kRoutine, "fail to read [%s], ret [%d] expected [%d]", path, ret, static_cast<int>(*size));
    return -EFAULT;
  }
  *used = static_cast<size_t>(ret);
  return 0;
}

}  // namespace vekar

using namespace vekar;

extern "C" int iar_check_kiv_images_update(void) {
  if (iar_get_state() != IAR_STATE_ACTIVATED) {
    LOGI_AS(kRoutine, "IAR is NOT Activated.\n");
    return 0;
  }
  LOGI_AS(kRoutine, "+++++++++++ START +++++++++++++++++++");
  g_num_of_image = 0;
  iar_clear_image_names();

  heap_block work;
  heap_block seg;
  if (int ret = allocate_check_buffers(work, seg); ret != 0) return ret;
  dma_buffer& kept = update_shared_buffer();

  update_check c;
  c.inv.work = work.get();
  c.inv.seg = seg.get();
  c.inv.shared = update_buf();
  int result = 0;
  {
    // The pending hashes and copies are made durable together, and on a
    // failure what was written so far: one flush of their file system, their
    // renames, one flush of their directory.
    db_write_batch batch(kRoutine);
    result = run_check(c, kept);
    const int committed = batch.commit();
    if (committed != 0 && result >= 0) result = committed;
  }

  if (kept.end_cpu_access() != 0) LOGE_AS(kRoutine, "vekar_sync_end failed. \n");
  return result;
}
