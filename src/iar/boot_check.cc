// The boot check: end of life when the SP reports it, then the CMACs that the
// SP published for its firmware and packed apps against the stored ones;
// every one that differs is stored, and when anything was stored the second
// database location is refreshed and the stored CMACs go back to the utility
// device.
//
// A published file shorter than what is asked of it leaves a CMAC cut off
// midway. Compared and stored padded with zeros, such a partial value would
// replace a correct record with one that no SP ever calculated; it is refused
// as an invalid calculated CMAC instead, with the same message.
//
// A CMAC that could not be stored (a full partition, say) fails the boot
// check with the store's result, also the firmware's, whose comparison
// otherwise never decides the result: the refresh of the second location and
// the hand-over of what is stored still run, so what was stored stays in use,
// and the next boot check, finding the stored CMAC still different, stores it
// again. Reported as success, the failure left placeholders in use for good.
#define LOG_TAG "iarlib"

#include <errno.h>
#include <string.h>

#include "common/log.h"
#include "iar/boot_check.h"
#include "iar/fw_cmac_table.h"
#include "iar/hash_helpers.h"
#include "iar/iar_state.h"
#include "iar/platform_apps.h"
#include "iar_db/db_file_writer.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_iar_boot.h"
#include "vekar/vekar_iar_db.h"

namespace vekar {
namespace {

constexpr const char kCompare[] = "compare_and_store_kiv_uefi_cmac";
constexpr size_t kFwNameBuf = 10;

cmac_words words_of(const uint8_t* cmac) {
  cmac_words c;
  memcpy(c.w, cmac, sizeof(c.w));
  return c;
}

int refuse_invalid(const char* name, const cmac_words& c) {
  LOGE_AS(kCompare, "Invalid calc_cmac [%s] [0x%08x]", name, c.w[0]);
  return -EINVAL;
}

// What the comparisons found: whether a CMAC was stored (or a store was
// tried), and the first store that failed.
struct cmac_refresh {
  uint8_t changed = 0;
  int store_failure = 0;
};

// Compares one published CMAC of which only `available` bytes were read; a
// partial one is refused like an invalid one.
int compare_published(const char* name, const uint8_t* cmac, size_t available, cmac_refresh* refresh) {
  if (available < IAR_CMAC_SIZE) return refuse_invalid(name, words_of(cmac));
  return compare_and_store_kiv_uefi_cmac(name, cmac, &refresh->changed, &refresh->store_failure);
}

// Records end of life when this side is activated and the SP reports its own
// state as 7. An SP that reports itself neither activated nor at end of life
// while this side says activated fails the boot check (-EINVAL): nothing this
// side holds is in force on the SP, and only a new activation makes it so.
// An SP that does not answer fails nothing here.
int iar_check_kiv_state_eol() {
  static constexpr char kRoutine[] = "iar_check_kiv_state_eol";
  if (iar_get_state() != IAR_STATE_ACTIVATED) return 0;
  uint32_t status = 0;
  if (iar_get_status(&status) != 0) return 0;
  const uint32_t sp_state = sp_side_iar_state(status);
  if (sp_state == IAR_STATE_ACTIVATED) return 0;
  if (sp_state != IAR_STATE_EOL) {
    LOGE_AS(kRoutine,
            "IAR HLOS state is ACTIVATED and IAR KIV state is [%u], not activated: set this side's state to 0 "
            "(iar_db_set_iar_state) and activate again (iar_activate)\n",
            sp_state);
    return -EINVAL;
  }
  LOGE_AS(kRoutine, "IAR HLOS state is ACTIVATED and IAR KIV state is EOL.\n");
  iar_db_set_iar_state(IAR_STATE_EOL);
  return 0;
}

// The published firmware CMAC: its byte count (at least 1), or the failure.
int iar_get_calc_fw_cmac(uint8_t (&cmac)[IAR_CMAC_SIZE]) {
  static constexpr char kRoutine[] = "iar_get_calc_fw_cmac";
  const int ret = read_sysfs(CALC_FW_CMAC_PATH, reinterpret_cast<char*>(cmac), sizeof(cmac));
  if (ret < 0) return ret;
  if (ret == 0) {
    LOGE_AS(kRoutine, "reading fw cmac buf failed, ret: [%d]", ret);
    return -EINVAL;
  }
  return ret;
}

// The published app CMACs: the byte count read (a short read leaves the rest
// zero), or the failure.
int iar_get_kiv_apps_cmac(uint8_t (&cmacs)[IAR_CALC_APPS_SIZE]) {
  static constexpr char kRoutine[] = "iar_get_kiv_apps_cmac";
  const int ret = read_sysfs(CALC_APPS_CMAC_PATH, reinterpret_cast<char*>(cmacs), sizeof(cmacs));
  if (ret < 0) LOGE_AS(kRoutine, "reading apps cmac buf failed, ret: [%d]", ret);
  return ret;
}

// Bytes of entry i that a read of `read` bytes filled.
size_t entry_bytes(size_t i, size_t read) {
  const size_t start = i * IAR_CMAC_SIZE;
  if (read <= start) return 0;
  return read - start < IAR_CMAC_SIZE ? read - start : IAR_CMAC_SIZE;
}

// Entries 0 to 3 (nvm, asym, crypt, keym), then 4 to 6 (uefi0 to uefi2) up
// to the first absent one. 0, or the negative result that ended them.
int compare_published_apps(const uint8_t (&cmacs)[IAR_CALC_APPS_SIZE], size_t read, cmac_refresh* refresh) {
  size_t i = 0;
  for (const char* base : kPackedGexApps) {
    char name[kAppImageNameSize];
    app_image_name(name, base, g_soc_ver, g_fw_type);
    const int ret = compare_published(name, cmacs + i * IAR_CMAC_SIZE, entry_bytes(i, read), refresh);
    if (ret < 0) return ret;
    ++i;
  }
  for (const char* name : kPublishedUefiApps) {
    const uint8_t* entry = cmacs + i * IAR_CMAC_SIZE;
    if (cmac_entry_absent(words_of(entry))) break;
    const int ret = compare_published(name, entry, entry_bytes(i, read), refresh);
    if (ret < 0) return ret;
    ++i;
  }
  return 0;
}

}  // namespace

int compare_and_store_kiv_uefi_cmac(const char* name, const uint8_t* calculated, uint8_t* changed,
                                    int* store_failure) {
  static constexpr char kRoutine[] = "compare_and_store_kiv_uefi_cmac";
  const cmac_words c = words_of(calculated);
  if (calc_cmac_invalid(c)) return refuse_invalid(name, c);
  LOGI_AS(kRoutine, "image [%s] calc cmac: [0x%08x] [0x%08x] [0x%08x] [0x%08x]", name, c.w[0], c.w[1], c.w[2], c.w[3]);
  uint8_t stored[IAR_CMAC_SIZE] = {};
  const int n = iar_db_get_image_cmac(name, stored, sizeof(stored));
  if (n < 0) {
    LOGE_AS(kRoutine, "Couldn't read cmac from iardb: %d", n);
  } else if (n != static_cast<int>(IAR_CMAC_SIZE)) {
    LOGE_AS(kRoutine, "Invalid cmac size read from iardb: %d", n);
  } else if (memcmp(stored, calculated, IAR_CMAC_SIZE) == 0) {
    LOGD_AS(kRoutine, "image [%s] stored and calculated cmac are the same.", name);
    return 0;
  } else {
    LOGE_AS(kRoutine, "Calculated and stored cmacs are different");
  }
  LOGI_AS(kRoutine, "handle KIV PBL CE - store KIV %s cmac", name);
  *changed = 1;
  const int ret = iar_db_store_image_cmac(name, calculated, IAR_CMAC_SIZE);
  if (ret >= 0) return 0;
  if (store_failure != nullptr && *store_failure == 0) *store_failure = ret;
  return ret;
}

}  // namespace vekar

namespace vekar {
namespace {

constexpr char kCheckRoutine[] = "iar_check_kiv_pbl_ce";

// This side must be activated (after the end-of-life check): 0 or -EINVAL.
int check_activated() {
  int32_t state;
  if (iar_read_state(&state) != 0) {
    LOGD_AS(kCheckRoutine, "Can't get iar_state");
    return -EINVAL;
  }
  if (state != IAR_STATE_ACTIVATED) {
    LOGD_AS(kCheckRoutine, "IAR not activated, state [%d]", state);
    return -EINVAL;
  }
  return 0;
}

// The published CMACs of the firmware and the packed apps against the stored
// ones. A negative result when a published file or the firmware name cannot
// be read; otherwise 0 with *compared the result that ended the apps'
// comparisons (0 when none failed).
int compare_published_cmacs(cmac_refresh* refresh, int* compared) {
  uint8_t fw_cmac[IAR_CMAC_SIZE] = {};
  int ret = iar_get_calc_fw_cmac(fw_cmac);
  if (ret < 0) return ret;
  const size_t fw_read = static_cast<size_t>(ret);
  char fw_name[kFwNameBuf] = {};
  ret = get_firmware_name(fw_name, sizeof(fw_name));
  if (ret < 0) return ret;
  // The firmware's comparison does not decide the result.
  compare_published(fw_name, fw_cmac, fw_read, refresh);

  uint8_t apps[IAR_CALC_APPS_SIZE] = {};
  ret = iar_get_kiv_apps_cmac(apps);
  if (ret < 0) return ret;
  g_soc_ver = fw_name[4];
  g_fw_type = fw_name[5];
  *compared = compare_published_apps(apps, static_cast<size_t>(ret), refresh);
  return 0;
}

// After a change: the second location refreshed and the stored CMACs handed
// to the utility device; then the first failed store, if any.
int refresh_and_hand_over(const cmac_refresh& refresh) {
  int ret = iar_db_copy_iar_db();
  if (ret < 0) return ret;
  ret = iar_load_kiv_firmware_cmac();
  if (ret != 0) {
    LOGE_AS(kCheckRoutine, "Loading KIV FW CMAC failed, ret [%d]", ret);
    return ret;
  }
  return refresh.store_failure;
}

}  // namespace
}  // namespace vekar

extern "C" int iar_check_kiv_pbl_ce(void) {
  using namespace vekar;
  if (int ret = iar_check_kiv_state_eol(); ret != 0) return ret;
  if (int ret = check_activated(); ret != 0) return ret;
  cmac_refresh refresh;
  int compared = 0;
  int ret = 0;
  {
    // The CMACs that changed are made durable together (one flush of their
    // file system before their renames); a commit that fails counts as a
    // failed store. The flush of their directory is left to the move, which
    // makes it before any rename of its own, or to the end of the check.
    db_write_batch batch(kCheckRoutine);
    ret = compare_published_cmacs(&refresh, &compared);
    const int committed = batch.commit_leaving_directories();
    if (committed != 0 && refresh.store_failure == 0) refresh.store_failure = committed;
  }
  if (ret >= 0) ret = refresh.changed ? refresh_and_hand_over(refresh) : compared;
  const int flushed = flush_db_directories(kCheckRoutine);
  return ret == 0 ? flushed : ret;
}
