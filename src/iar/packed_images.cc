// Inventory phases for the images packed in the firmware file after the
// firmware's own image: the platform's four UEFI apps, then any 3rd-party
// UEFI apps. Each image after the first is found by searching forward for
// the ELF magic in steps of 4 bytes. Every read stays inside the bytes read
// from the file, and every step moves forward by at least one ELF header, so
// a damaged file can neither make the walk read past the data nor loop.
#define LOG_TAG "iarlib"

#include <errno.h>
#include <string.h>

#include "common/log.h"
#include "common/strings.h"
#include "iar/hash_helpers.h"
#include "iar/inventory.h"
#include "services/elf_layout.h"
#include "vekar/vekar_iar.h"

namespace vekar {
namespace {

constexpr const char* kGexUefiApps[4] = {"nvm", "asym", "crypt", "keym"};
constexpr size_t kThirdPartySearchDistance = 0x1000;

// Length of the image at `offset`, or -EINVAL with the phase's message.
int packed_image_length(const iar_inventory& inv, size_t offset, const char* name, const char* phase) {
  int len = packed_image_size(inv, offset);
  if (len < 0) LOGE_AS(phase, "error finding elf size for app %s", name);
  return len;
}

}  // namespace

size_t find_elf_magic(const iar_inventory& inv, size_t from) {
  for (size_t p = from; p <= inv.work_used && inv.work_used - p >= sizeof(ELF_MAGIC); p += 4) {
    if (memcmp(inv.work + p, ELF_MAGIC, sizeof(ELF_MAGIC)) == 0) return p;
  }
  return kNotFound;
}

int packed_image_size(const iar_inventory& inv, size_t offset) {
  if (offset >= inv.work_used) return -EINVAL;
  size_t len = 0;
  if (get_elf_size(inv.work + offset, inv.work + inv.work_used, &len) != 0) return -EINVAL;
  if (len < ELF32_EHDR_SIZE || len > inv.work_used - offset) return -EINVAL;
  return static_cast<int>(len);
}

int calc_and_store_gex_uefi_apps_info(iar_inventory& inv, packed_image* last) {
  static constexpr char kRoutine[] = "calc_and_store_gex_uefi_apps_info";
  const char chars[3] = {g_soc_ver, g_fw_type, '\0'};
  size_t current = 0;  // the image last dealt with: first the firmware's own
  packed_image app;
  for (const char* base : kGexUefiApps) {
    char name[IAR_IMAGE_NAME_SIZE] = {};
    copy_str(name, sizeof(name), base);
    append_str(name, sizeof(name), chars);
    LOGI_AS(kRoutine, "==== start handle uefi app [%s] =====", name);

    int len = packed_image_length(inv, current, name, kRoutine);
    if (len < 0) return len;
    const size_t start = current + static_cast<size_t>(len);
    if (start >= inv.work_used) {
      LOGE_AS(kRoutine, "didn't find .ELF");
      return -EINVAL;
    }
    const size_t found = find_elf_magic(inv, start);
    if (found == kNotFound) {
      LOGE_AS(kRoutine, "didn't find .ELF");
      return -EINVAL;
    }
    len = packed_image_length(inv, found, name, kRoutine);
    if (len < 0) return len;
    LOGD_AS(kRoutine, "gex app [%s] file size [%d] KB", name, len / 1024);
    if (int ret = add_image_segment(inv, inv.work + found, static_cast<size_t>(len), name, kRoutine); ret != 0)
      return ret;
    current = found;
    app = {found, static_cast<size_t>(len)};
  }
  LOGD_AS(kRoutine, "store GEX UEFI apps hash succeeded\n");
  *last = app;
  return 0;
}

int calc_and_store_3rd_party_uefi_apps_info(iar_inventory& inv, const packed_image& last) {
  static constexpr char kRoutine[] = "calc_and_store_3rd_party_uefi_apps_info";
  // The search starts a fixed distance after the fourth app's start, not at
  // its end: ELF magic inside a fourth app longer than that distance is taken
  // for the first 3rd-party app.
  const size_t start = last.offset + kThirdPartySearchDistance;
  LOGE_AS("iar_activate_ex", "UEFI 3rd party apps start search offset [0x%08X] of size [0x%08X]",
          static_cast<unsigned>(start), IAR_WORK_BUF_SIZE);
  LOGI_AS(kRoutine, "==== Check for any 3rd party uefi apps =====");
  int k = 0;
  for (size_t p = start; p < inv.work_used;) {
    char name[IAR_IMAGE_NAME_SIZE] = {'u', 'e', 'f', 'i', static_cast<char>('0' + k), '\0'};
    const size_t found = find_elf_magic(inv, p);
    if (found == kNotFound) {
      LOGD_AS(kRoutine, "didn't find .ELF for [%s], no more images", name);
      break;
    }
    LOGD_AS(kRoutine, "Found ELF header for 3rd party app [%s]", name);
    int len = packed_image_length(inv, found, name, kRoutine);
    if (len < 0) return len;
    LOGD_AS(kRoutine, "3rd party uefi app [%s] file size [%d] KB", name, len / 1024);
    if (int ret = add_image_segment(inv, inv.work + found, static_cast<size_t>(len), name, kRoutine); ret != 0)
      return ret;
    p = found + static_cast<size_t>(len);
    ++k;
  }
  if (k > 0) {
    LOGD_AS(kRoutine, "store [%d] 3rd party UEFI apps hash succeeded\n", k);
  } else {
    LOGD_AS(kRoutine, "Didn't find any 3rd party UEFI apps");
  }
  return 0;
}

}  // namespace vekar
