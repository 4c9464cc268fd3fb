// The IAR hooks around an app load: the image check and stored-CMAC fetch
// before the load request is sent, and the record of the SP's CMAC after an
// IAR error. Neither keeps state; what they leave is in the database.
#define LOG_TAG "iarlib"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "common/log.h"
#include "iar/app_load_hooks.h"
#include "iar/hash_helpers.h"
#include "iar/iar_state.h"
#include "vekar/vekar_elf.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_iar_db.h"
#include "vekar/vekar_types.h"
#include "vekar/vekar_app_load.h"

namespace vekar {
namespace {

constexpr uint8_t kCmacFill = 0xA5;
constexpr size_t kFwNameBuf = 10;
constexpr char kGexAppBase[] = "macch";
constexpr size_t kGexAppBaseLen = sizeof(kGexAppBase) - 1;

bool iar_activated() { return iar_get_state() == IAR_STATE_ACTIVATED; }

// A CMAC as four 32-bit words in the processor's byte order.
struct CmacWords {
  uint32_t w[4];
};
CmacWords cmac_words(const uint8_t* cmac) {
  CmacWords words;
  memcpy(words.w, cmac, sizeof(words.w));
  return words;
}

// Runs create_iar_data for a refused image; its failure is only logged.
void record_refused_image(const char* file_name, const uint8_t* image, uint64_t image_size) {
  int ret = create_iar_data(file_name, image, image_size);
  if (ret < 0) LOGE_AS("iar_handle_pre_app_load", "create_iar_data failed. ret [%d]", ret);
}

}  // namespace

int create_iar_data(const char* file_name, const uint8_t* image, uint64_t image_size) {
  static constexpr char kRoutine[] = "create_iar_data";
  LOGI_AS(kRoutine, "creating iar data for: %s", file_name);
  uint8_t hash[IAR_HASH_SIZE] = {};
  int ret = calc_buff_hash(image, image_size, hash);
  if (ret < 0) {
    LOGE_AS(kRoutine, "failed to calc hash. ret [%d]", ret);
    return ret;
  }
  LOGD_AS(kRoutine, "storing %s.hsh.new", file_name);
  ret = iar_db_store_image_hash(file_name, hash, sizeof(hash), false);
  if (ret < 0) {
    LOGE_AS(kRoutine, "failed storing hash for %s: overwrite: false", file_name);
    return ret;
  }
  std::unique_ptr<uint8_t, decltype(&free)> seg(static_cast<uint8_t*>(calloc(1, IAR_SEG_BUF_SIZE)), &free);
  if (!seg) {
    LOGE_AS(kRoutine, "malloc() seg failed");
    return -ENOMEM;
  }
  int seg_size = get_segment_from_elf_ex(image, image_size, seg.get(), IAR_SEG_BUF_SIZE, 0, HASH_SEG_FLAGS);
  if (seg_size < 0) {
    LOGE_AS(kRoutine, "getting FW hash segment failed [%d].\n", seg_size);
    return seg_size;
  }
  LOGD_AS(kRoutine, "storing %s.hsg", file_name);
  ret = iar_db_store_image_hash_seg(file_name, seg.get(), static_cast<size_t>(seg_size));
  if (ret < 0) LOGE_AS(kRoutine, "failed storing hash seg for %s failed: %d", file_name, ret);
  return ret;
}

}  // namespace vekar

using namespace vekar;

// The platform's non-UEFI app is "macch" followed by the two firmware
// characters. They are taken from the firmware name read here, not from
// g_soc_ver/g_fw_type: those stay 0 in a process that has not yet run an
// operation that sets them, and "macch" alone would let every app whose name
// begins with it (a 3rd-party "macch2t") skip the hash check. The
// process-wide characters are left as they are.
extern "C" VEKAR_EXPORT int is_non_uefi_gex_app(const char* app_name, uint8_t* is_gex) {
  static constexpr char kRoutine[] = "is_non_uefi_gex_app";
  if (app_name == nullptr || is_gex == nullptr) return -EINVAL;
  *is_gex = 0;
  char fw_name[kFwNameBuf] = {};
  int ret = get_firmware_name(fw_name, sizeof(fw_name));
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed to get firmware name. ret [%d]", ret);
    return -EINVAL;
  }
  // A firmware name without the two characters names no platform app.
  if (fw_name[4] == '\0' || fw_name[5] == '\0') return 0;
  char gex_name[kGexAppBaseLen + 3] = {};
  memcpy(gex_name, kGexAppBase, kGexAppBaseLen);
  gex_name[kGexAppBaseLen] = fw_name[4];
  gex_name[kGexAppBaseLen + 1] = fw_name[5];
  if (strncmp(app_name, gex_name, strlen(gex_name)) == 0) *is_gex = 1;
  return 0;
}

extern "C" VEKAR_EXPORT int iar_handle_pre_app_load(const char* file_name, const uint8_t* image,
                                                    uint64_t image_size, uint8_t* cmac) {
  static constexpr char kRoutine[] = "iar_handle_pre_app_load";
  if (file_name == nullptr || image == nullptr || cmac == nullptr) return -EINVAL;
  LOGD_AS(kRoutine, "pre load app: [%s]\n", file_name);
  if (!iar_activated()) {
    LOGI_AS(kRoutine, "IAR is NOT Activated.\n");
    return 0;
  }
  LOGD_AS(kRoutine, "IAR is Activated.\n");
  uint8_t is_gex = 0;
  int ret = is_non_uefi_gex_app(file_name, &is_gex);
  if (ret < 0) {
    LOGE_AS(kRoutine, "failed checking if %s is gex app, exit", file_name);
    return ret;
  }
  if (is_gex == 0) {
    uint8_t stored[IAR_HASH_SIZE] = {};
    ret = iar_db_get_image_hash(file_name, stored, sizeof(stored));
    if (ret != static_cast<int>(IAR_HASH_SIZE)) {
      LOGE_AS(kRoutine, "Hash for %s was not found or has invalid size, app will not be loaded. ret [%d]", file_name,
              ret);
      record_refused_image(file_name, image, image_size);
      return -ENOENT;
    }
    uint8_t calculated[IAR_HASH_SIZE] = {};
    ret = calc_buff_hash(image, image_size, calculated);
    if (ret < 0) {
      LOGE_AS(kRoutine, "failed to calc hash. ret [%d]", ret);
      return -EFAULT;
    }
    if (memcmp(stored, calculated, sizeof(stored)) != 0) {
      LOGE_AS(kRoutine, "%s: Calculated hash different stored hash, app will not be loaded", file_name);
      record_refused_image(file_name, image, image_size);
      return -EINVAL;
    }
  }
  memset(cmac, kCmacFill, VEKAR_CMAC_SIZE);
  ret = iar_db_get_image_cmac(file_name, cmac, VEKAR_CMAC_SIZE);
  if (ret == VEKAR_CMAC_SIZE) return 0;
  LOGE_AS(kRoutine, "Cmac for %s was not found or has invalid size, app will not be loaded. ret [%d]", file_name, ret);
  record_refused_image(file_name, image, image_size);
  return -ENOENT;
}

extern "C" VEKAR_EXPORT int iar_handle_post_app_load(const char* file_name, const uint8_t* stored_cmac,
                                                     const uint8_t* calc_cmac, int32_t error_code) {
  static constexpr char kRoutine[] = "iar_handle_post_app_load";
  if (file_name == nullptr || stored_cmac == nullptr || calc_cmac == nullptr) return -EINVAL;
  if (!iar_activated()) {
    LOGI_AS(kRoutine, "IAR not activated");
    return 0;
  }
  if (error_code != SP_LOAD_IAR_ERROR) {
    LOGD_AS(kRoutine, "no IAR error, resp_error [0x%x]", static_cast<unsigned>(error_code));
    return 0;
  }
  const CmacWords s = cmac_words(stored_cmac);
  const CmacWords c = cmac_words(calc_cmac);
  LOGD_AS(kRoutine, "kiv stored cmac: [0x%x] [0x%x] [0x%x] [0x%x]", s.w[0], s.w[1], s.w[2], s.w[3]);
  LOGD_AS(kRoutine, "kiv calced cmac: [0x%x] [0x%x] [0x%x] [0x%x]", c.w[0], c.w[1], c.w[2], c.w[3]);
  if ((c.w[0] | c.w[1] | c.w[2] | c.w[3]) == 0) {
    LOGE_AS(kRoutine, "kiv calculated cmac: [0x%x] [0x%x] [0x%x] [0x%x], not storing cmac", 0u, 0u, 0u, 0u);
    return -EFAULT;
  }
  if (memcmp(stored_cmac, calc_cmac, VEKAR_CMAC_SIZE) == 0) {
    LOGD_AS(kRoutine, "app file [%s] stored and calculated cmac are the same.", file_name);
    return 0;
  }
  LOGI_AS(kRoutine, "cmac mismatch, store new cmac for [%s]", file_name);
  int ret = iar_db_store_image_cmac(file_name, calc_cmac, VEKAR_CMAC_SIZE);
  if (ret < 0) {
    LOGE_AS(kRoutine, "failed storing image cmac: %d", ret);
    return ret;
  }
  return 0;
}
