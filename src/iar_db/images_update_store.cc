// The end of an update: the CMACs the SP calculated for the last update
// check's buffer are stored, the pending records promoted, the UEFI records
// moved, the firmware CMACs handed to the utility device, subsystem restart
// enabled and the SP reset so that it boots with the new images. The CMACs
// are written before the promotion: a failure between the two leaves the
// pending records for a repeated call. Each failure stops the sequence.
#define LOG_TAG "iarlib"

#include <errno.h>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "iar/shared_buf.h"
#include "iar_db/update_buffer.h"
#include "vekar/vekar_events.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_iar_boot.h"
#include "vekar/vekar_iar_db.h"
#include "vekar/vekar_iar_update.h"
#include "vekar/vekar_services.h"

namespace {

constexpr std::chrono::seconds kResetDelay{3};

}  // namespace

namespace {

constexpr char kRoutine[] = "iar_store_new_images_cmac";

// The CMACs the SP wrote into the kept buffer, stored under their images'
// names: 0 or the failure.
int store_calculated_cmacs(vekar::dma_buffer& shared) {
  if (shared.begin_cpu_access() != 0) {
    LOGE_AS(kRoutine, "vekar_sync_start failed. \n");
    return -EFAULT;
  }
  int ret = vekar::iar_read_cmac_from_shared_buf(vekar::update_buf());
  if (ret < 0) {
    LOGE_AS(kRoutine, "Failed reading cmacs from shared buf and storing them in IAR-DB. ret [%d]", ret);
    if (shared.end_cpu_access() != 0) LOGE_AS(kRoutine, "vekar_sync_end failed. \n");
    return ret;
  }
  if (shared.end_cpu_access() != 0) {
    LOGE_AS(kRoutine, "vekar_sync_end failed. \n");
    return -EFAULT;
  }
  return 0;
}

// The pending generation made current and the UEFI records moved.
int promote_update() {
  int ret = iar_db_switch_new_to_current();
  if (ret != 0) {
    LOGE_AS(kRoutine, "Failed switching new IAR DB to current. ret [%d]", ret);
    return ret;
  }
  ret = iar_db_copy_iar_db();
  if (ret < 0) {
    LOGE_AS(kRoutine, "Failed copying IAR-DB. ret [%d]", ret);
    return ret;
  }
  return 0;
}

// The stored CMACs to the utility device, subsystem restart enabled and the
// SP reset, so that it boots with the new images.
int hand_over_and_restart() {
  int ret = iar_load_kiv_firmware_cmac();
  if (ret != 0) {
    LOGE_AS(kRoutine, "Loading KIV FW CMAC failed, ret [%d]", ret);
    return ret;
  }
  ret = vekar_set_ssr_state(false);
  if (ret != 0) {
    LOGE_AS(kRoutine, "fail to enable ssr [%d]", ret);
    return ret;
  }
  LOGI_AS(kRoutine, "+++++ TRIGGER SSR ++++");
  std::this_thread::sleep_for(kResetDelay);  // resumes after signals
  ret = vekar_reset_sp_subsystem();
  if (ret < 0) {
    LOGE_AS(kRoutine, "Failed sending reset cmd to kiv. ret [%d]", ret);
    return ret;
  }
  return 0;
}

}  // namespace

extern "C" int iar_store_new_images_cmac(uint32_t calc_result) {
  LOGI_AS(kRoutine, "+++++++++++ START +++++++++++++++++++");
  vekar::dma_buffer& shared = vekar::update_shared_buffer();
  if (!shared.ok()) {
    LOGE_AS(kRoutine, "ion_buf is NULL");
    return -EINVAL;
  }
  if (calc_result != IAR_STATUS_SUCCESS) {
    LOGE_AS(kRoutine, "KIV calc cmac failed, result error code from KIV [0x%x]", calc_result);
    return static_cast<int>(calc_result);
  }
  LOGI_AS(kRoutine, "KIV calc cmac completed ok, result from KIV [0x%x]", calc_result);
  if (int ret = store_calculated_cmacs(shared); ret != 0) return ret;
  if (int ret = promote_update(); ret != 0) return ret;
  return hand_over_and_restart();
}
