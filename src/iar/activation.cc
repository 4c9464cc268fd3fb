// IAR activation: preparation, INIT, SET_BUF, the image inventory, CALC_CMAC,
// the CMACs into the database, ACTIVATE, the activated state and the move of
// the UEFI records to their read location.
#define LOG_TAG "iarlib"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "common/heap_block.h"
#include "common/log.h"
#include "iar/iar_protocol.h"
#include "iar/inventory.h"
#include "iar/shared_buf.h"

namespace vekar {
namespace {

// The shared DMA buffer of one run. Released on every exit; CPU access that
// is still open then is ended first, so that starts and ends stay paired.
struct shared_dma_buffer {
  iar_shared_buf* buf = nullptr;
  int32_t fd = -1;
  bool cpu_access = false;

  shared_dma_buffer() = default;
  shared_dma_buffer(const shared_dma_buffer&) = delete;
  shared_dma_buffer& operator=(const shared_dma_buffer&) = delete;
  ~shared_dma_buffer() {
    if (buf == nullptr) return;
    if (cpu_access) vekar_sync_end(fd);
    vekar_ion_free_ex(buf, static_cast<int32_t>(IAR_SHARED_BUF_SIZE), fd, 0);
  }
};

// Sends a 4-byte command and takes its status word: the result of iar_send_cmd.
int send_plain_cmd(const char* cmd_name, uint32_t cmd_id, uint32_t* status) {
  *status = 0;
  return iar_send_cmd(cmd_name, &cmd_id, sizeof(cmd_id), status, nullptr);
}

// INIT: 0 to go on; the negative send result; or the SP's non-zero refusal.
int iar_initialize_cmd() {
  static constexpr char kRoutine[] = "iar_initialize_cmd";
  LOGD_AS(kRoutine, "===== start ====");
  uint32_t status;
  int ret = send_plain_cmd("INIT", IAR_CMD_INIT, &status);
  if (ret < 0) return ret;
  return iar_log_kiv_status(kRoutine, status) ? 0 : static_cast<int>(status);
}

// CALC_CMAC: only a negative status (as a signed word) ends activation.
int iar_calc_cmac_cmd() {
  static constexpr char kRoutine[] = "iar_calc_cmac_cmd";
  LOGD_AS(kRoutine, "===== start ====");
  uint32_t status;
  int ret = send_plain_cmd("CALC_CMAC", IAR_CMD_CALC_CMAC, &status);
  if (ret < 0) {
    LOGE_AS(kRoutine, "iar calc cmac cmd failed [%d].\n", ret);
    return ret;
  }
  if (iar_log_kiv_status(kRoutine, status)) return 0;
  const int signed_status = static_cast<int>(status);
  if (signed_status < 0) {
    LOGE_AS(kRoutine, "iar calc cmac cmd failed [%d].\n", signed_status);
    return signed_status;
  }
  return 0;
}

// ACTIVATE: any non-zero status other than success ends activation.
int iar_active_cmd() {
  static constexpr char kRoutine[] = "iar_active_cmd";
  LOGD_AS(kRoutine, "===== start ====");
  uint32_t status;
  int ret = send_plain_cmd("ACTIVATE", IAR_CMD_ACTIVATE, &status);
  if (ret < 0) {
    LOGE_AS(kRoutine, "iar active cmd failed [%d].\n", ret);
    return ret;
  }
  if (iar_log_kiv_status(kRoutine, status)) return 0;
  if (status != 0) {
    LOGE_AS(kRoutine, "iar active cmd failed [%d].\n", static_cast<int>(status));
    return static_cast<int>(status);
  }
  return 0;
}

constexpr const char kRoutine[] = "iar_activate_ex";

// The app list is either wholly given or wholly absent, and every path exists.
int check_app_list(const char** paths, const char** names, uint32_t count) {
  const bool given = count != 0 && paths != nullptr && names != nullptr;
  const bool absent = count == 0 && paths == nullptr && names == nullptr;
  if (!given && !absent) {
    LOGE_AS(kRoutine, "Invalid apps param");
    return -EINVAL;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (paths[i] == nullptr) {
      LOGE_AS(kRoutine, "NULL file_name [i = %d]", static_cast<int>(i));
      return -EINVAL;
    }
    struct stat st;
    if (stat(paths[i], &st) != 0) {
      LOGE_AS(kRoutine, "file %s does not exist, exiting IAR activation", paths[i]);
      return -ENOENT;
    }
  }
  return 0;
}

// Activation may start only from IAR_STATE_DISABLED; an unreadable state is
// reset to it first.
int check_disabled_state() {
  int32_t state = IAR_STATE_DISABLED;
  if (iar_db_get_iar_state(&state) != 0) {
    LOGE_AS(kRoutine, "Can't get iar_state, set to default");
    if (iar_db_set_iar_state(IAR_STATE_DISABLED) != 0) {
      LOGE_AS(kRoutine, "failed setting iar_state");
      return -EFAULT;
    }
    state = IAR_STATE_DISABLED;
  }
  if (state != IAR_STATE_DISABLED) {
    LOGE_AS(kRoutine, "invalid iar_state [%d]", state);
    return -EINVAL;
  }
  return 0;
}

// The five inventory phases, in the order of the segments in the buffer.
int run_inventory(iar_inventory& inv, const char** paths, const char** names, uint32_t count) {
  int ret = calc_and_store_fw_info(inv);
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed to handle fw iar info");
    return ret;
  }
  packed_image keym;
  ret = calc_and_store_gex_uefi_apps_info(inv, &keym);
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed to handle UEFI gex apps iar info");
    return ret;
  }
  ret = calc_and_store_3rd_party_uefi_apps_info(inv, keym);
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed to handle UEFI 3rd party apps iar info");
    return ret;
  }
  ret = calc_and_store_gex_non_uefi_apps_info(inv);
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed to handle non-UEFI gex apps iar info");
    return ret;
  }
  if (count != 0) {
    ret = calc_and_store_3rd_party_apps_info(inv, paths, names, count);
    if (ret != 0) {
      LOGE_AS(kRoutine, "failed to handle 3rd party apps iar info");
      return ret;
    }
  }
  for (int i = 0; i < IAR_MAX_SEGMENTS; ++i) {
    if (g_image_names[i][0] != '\0') LOGD_AS(kRoutine, "image name[%d] [%s]", i, g_image_names[i]);
  }
  return 0;
}

// From the allocations on; every exit releases what was allocated.
int activate(const char** paths, const char** names, uint32_t count) {
  heap_block work = heap_block::zeroed(IAR_WORK_BUF_SIZE);
  if (!work.ok()) {
    LOGE_AS(kRoutine, "malloc() buf failed");
    return -ENOMEM;
  }
  heap_block seg = heap_block::zeroed(IAR_SEG_BUF_SIZE);
  if (!seg.ok()) {
    LOGE_AS(kRoutine, "malloc() seg failed");
    return -ENOMEM;
  }
  shared_dma_buffer shared;
  shared.buf = static_cast<iar_shared_buf*>(vekar_ion_alloc_ex(IAR_SHARED_BUF_SIZE, &shared.fd, 0));
  if (shared.buf == nullptr) {
    LOGE_AS(kRoutine, "ion malloc failure.\n");
    return -ENOMEM;
  }
  LOGD_AS(kRoutine, "vekar_ion_alloc ok.\n");
  int ret = vekar_sync_start(shared.fd);
  if (ret != 0) {
    LOGE_AS(kRoutine, "vekar_sync_start failure. \n");
    return ret;
  }
  shared.cpu_access = true;
  memset(shared.buf, 0, IAR_SHARED_BUF_SIZE);

  ret = iar_initialize_cmd();
  if (ret != 0) return ret;
  ret = iar_db_set_iar_state(IAR_STATE_INITIALIZED);
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed setting iar_state");
    return ret;
  }
  ret = iar_set_buffer_cmd(shared.buf, shared.fd);
  if (ret != 0) return ret;

  iar_inventory inv;
  inv.work = work.get();
  inv.seg = seg.get();
  inv.shared = shared.buf;
  ret = run_inventory(inv, paths, names, count);
  if (ret != 0) return ret;

  // Access changes hands three times: to the SP for CALC_CMAC, back to read
  // the CMACs, and to the SP again.
  ret = vekar_sync_end(shared.fd);
  if (ret != 0) {
    LOGE_AS(kRoutine, "vekar_sync_end failed. \n");
    return ret;
  }
  shared.cpu_access = false;
  ret = iar_calc_cmac_cmd();
  if (ret != 0) return ret;
  ret = vekar_sync_start(shared.fd);
  if (ret != 0) {
    LOGE_AS(kRoutine, "vekar_sync_start 2 failed. \n");
    return ret;
  }
  shared.cpu_access = true;
  ret = iar_read_cmac_from_shared_buf(shared.buf);
  if (ret < 0) {
    LOGE_AS(kRoutine, "Failed reading cmacs from shared buf and storing them in IAR-DB. ret [%d]", ret);
    return ret;
  }
  ret = vekar_sync_end(shared.fd);
  if (ret != 0) {
    LOGE_AS(kRoutine, "vekar_sync_end 2 failed. \n");
    return ret;
  }
  shared.cpu_access = false;

  ret = iar_active_cmd();
  if (ret != 0) return ret;
  ret = iar_db_set_iar_state(IAR_STATE_ACTIVATED);
  if (ret != 0) {
    LOGE_AS(kRoutine, "failed setting iar_state");
    return ret;
  }
  ret = iar_db_copy_iar_db();
  if (ret < 0) return ret;
  LOGD_AS(kRoutine, "===== IAR Activation sequence -end- ====");
  return 0;
}

}  // namespace
}  // namespace vekar

using namespace vekar;

extern "C" VEKAR_EXPORT int iar_activate_ex(const char** paths, const char** names, uint32_t count) {
  static constexpr char kRoutine[] = "iar_activate_ex";
  LOGD_AS(kRoutine, "===== IAR Activation sequence -start- ==== ");
  if (int ret = check_app_list(paths, names, count); ret != 0) return ret;
  if (int ret = check_disabled_state(); ret != 0) return ret;
  iar_clear_image_names();
  return activate(paths, names, count);
}

extern "C" VEKAR_EXPORT int iar_activate(void) { return iar_activate_ex(nullptr, nullptr, 0); }
