// Classification of image names into image types.
#define LOG_TAG "iarlib"

#include <errno.h>
#include <string.h>

#include "common/log.h"
#include "iar/hash_helpers.h"
#include "iar_db/image_names.h"
#include "vekar/vekar_iar_db.h"

namespace {

constexpr size_t kMaxNameLen = 256;

// Whether name (at least strlen(base) + 2 characters long) is base followed by
// the two firmware characters.
bool is_app_of_firmware(const char* name, const char* base, char c4, char c5) {
  // memcmp does not stop at a terminator, hence the caller's length guarantee. Whatever follows
  // the two characters is ignored: with 'e' and 'f', base "nvm" matches "nvmef" and "nvmef2"
  // alike.
  size_t n = strlen(base);
  return memcmp(name, base, n) == 0 && name[n] == c4 && name[n + 1] == c5;
}

}  // namespace

extern "C" VEKAR_EXPORT int32_t get_iar_image_type(const char* name, uint32_t* type) {
  static constexpr char kRoutine[] = "get_iar_image_type";
  using namespace vekar;
  if (name == nullptr || type == nullptr) {
    LOGE_AS(kRoutine, "At least one null param.\n");
    return -EFAULT;
  }
  // Zero-filled, so reading indexes 4 and 5 is defined even for a shorter name.
  char fw_name[32] = {};
  if (int ret = get_firmware_name(fw_name, sizeof(fw_name)); ret != 0) {
    LOGE_AS(kRoutine, "failed getting firmware name.\n");
    return ret;
  }
  const char c4 = fw_name[4];
  const char c5 = fw_name[5];
  const size_t len = strnlen(name, kMaxNameLen);

  // Order matters: each length test protects the comparisons after it. "nvm" plus two characters
  // needs 5, "asym" and "keym" need 6, "crypt" and "macch" need 7. For firmware "abcdef", "asymef"
  // is a GEX UEFI app and "macchef" a GEX app. The two prefix tests come first and use strncmp,
  // which is fine with short names.
  if (strncmp(name, fw_name, strlen(fw_name)) == 0) {
    *type = IMAGE_TYPE_FIRMWARE;
  } else if (strncmp(name, "uefi", 4) == 0) {
    *type = IMAGE_TYPE_3RD_PARTY_UEFI_APP;
  } else if (len < 5) {
    *type = IMAGE_TYPE_3RD_PARTY_APP;
  } else if (is_app_of_firmware(name, "nvm", c4, c5)) {
    *type = IMAGE_TYPE_GEX_UEFI_APP;
  } else if (len == 5) {
    *type = IMAGE_TYPE_3RD_PARTY_APP;
  } else if (is_app_of_firmware(name, "asym", c4, c5)) {
    *type = IMAGE_TYPE_GEX_UEFI_APP;
  } else if (len >= 7 && is_app_of_firmware(name, "crypt", c4, c5)) {
    *type = IMAGE_TYPE_GEX_UEFI_APP;
  } else if (is_app_of_firmware(name, "keym", c4, c5)) {
    *type = IMAGE_TYPE_GEX_UEFI_APP;
  } else if (len < 7) {
    *type = IMAGE_TYPE_3RD_PARTY_APP;
  } else if (is_app_of_firmware(name, "macch", c4, c5)) {
    *type = IMAGE_TYPE_GEX_APP;
  } else {
    *type = IMAGE_TYPE_3RD_PARTY_APP;
  }
  return 0;
}
