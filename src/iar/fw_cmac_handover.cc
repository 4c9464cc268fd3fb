// The hand-over of the stored CMACs to the utility device: the 128-byte table
// built from the database and the firmware-CMAC command that carries it.
#define LOG_TAG "iarlib"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include <vekar_base/unique_fd.h>
#include "iar/fw_cmac_table.h"
#include "iar/hash_helpers.h"
#include "iar/iar_state.h"
#include "iar/platform_apps.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_iar_boot.h"
#include "vekar/vekar_iar_db.h"

namespace vekar {
namespace {

constexpr const char kRoutine[] = "iar_load_kiv_firmware_cmac";
constexpr const char kUtilsDevice[] = "/dev/tevo_utils";
constexpr size_t kFwNameBuf = 10;

// Issues the command on the utility device, which is opened for it alone.
// Unlike the utility device's other commands it does not wait for the node.
int issue_fw_cmac_cmd(iar_fw_cmac_table* table) {
  struct stat st;
  int ret = stat(kUtilsDevice, &st);
  if (ret != 0) {
    const int err = errno;
    LOGE_AS("do_ioctl", "stat() file [%s] ret [%d] errno [%d] [%s]", kUtilsDevice, ret, err, strerror(err));
    return -err;
  }
  LOGD_AS("do_ioctl", "stat() file [%s] size [0x%x] mode [0x%x] uid [0x%x] gid [0x%x]", kUtilsDevice,
          static_cast<unsigned>(st.st_size), static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
          static_cast<unsigned>(st.st_gid));
  unique_fd fd(open(kUtilsDevice, O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    LOGE_AS("do_ioctl", "open() file [%s] ret [%d] errno [%d] [%s]", kUtilsDevice, fd.get(), err, strerror(err));
    return -err;
  }
  iar_fw_cmac_cmd cmd = {};
  cmd.table = reinterpret_cast<uintptr_t>(table);
  cmd.length = sizeof(*table);
  ret = ioctl(fd.get(), VEKAR_UTILS_FW_CMAC, &cmd);
  const int err = errno;
  fd.reset();
  if (ret < 0) {
    LOGE_AS("do_ioctl", "ioctl() file [%s] ret [%d] errno [%d] [%s]", kUtilsDevice, -err, err, strerror(err));
    return -err;
  }
  LOGD_AS("do_ioctl", "IOCTL ok");
  return 0;
}

// A stored CMAC into a table entry: the read's byte count or its failure.
int read_stored_cmac(const char* name, cmac_words* entry) {
  return iar_db_get_image_cmac(name, reinterpret_cast<uint8_t*>(entry->w), IAR_CMAC_SIZE);
}

int invalid_size(int size) {
  LOGE_AS(kRoutine, "Invalid cmac size read from iardb: %d", size);
  return -EINVAL;
}

// Entries 1 to 4: each app must have a 16-byte record.
int load_packed_gex_apps(iar_fw_cmac_table* table) {
  for (size_t i = 0; i < 4; ++i) {
    char name[kAppImageNameSize];
    app_image_name(name, kPackedGexApps[i], g_soc_ver, g_fw_type);
    const int ret = read_stored_cmac(name, &table->entry[1 + i]);
    if (ret < 0) {
      LOGE_AS(kRoutine, "failed to get %s cmac from IAR DB. ret [%d]", name, ret);
      return ret;
    }
    if (ret != static_cast<int>(IAR_CMAC_SIZE)) return invalid_size(ret);
  }
  return 0;
}

// Entries 5 to 7: the first missing record ends them, without an error.
int load_uefi_apps(iar_fw_cmac_table* table) {
  for (size_t i = 0; i < 3; ++i) {
    const char* name = kPublishedUefiApps[i];
    const int ret = read_stored_cmac(name, &table->entry[5 + i]);
    if (ret < 0) return 0;
    LOGD_AS(kRoutine, "Found 3rd party app [%s] cmac from IAR DB. ret [%d]", name, ret);
    if (ret != static_cast<int>(IAR_CMAC_SIZE)) return invalid_size(ret);
  }
  return 0;
}

void log_table(const iar_fw_cmac_table& table) {
  const cmac_words& fw = table.entry[0];
  LOGD_AS(kRoutine, "saved fw cmac : 0x%08x,0x%08x,0x%08x,0x%08x\n", fw.w[0], fw.w[1], fw.w[2], fw.w[3]);
  for (size_t i = 1; i < IAR_FW_CMAC_ENTRIES; ++i) {
    const cmac_words& e = table.entry[i];
    if (cmac_entry_absent(e)) break;
    LOGD_AS(kRoutine, "saved app cmac [%d]: 0x%08x,0x%08x,0x%08x,0x%08x\n", static_cast<int>(i - 1), e.w[0],
            e.w[1], e.w[2], e.w[3]);
  }
}

constexpr char kLoadRoutine[] = "iar_load_kiv_firmware_cmac";

// This side must be activated: 0 or -EINVAL.
int check_activated_for_load() {
  int32_t state;
  if (iar_read_state(&state) != 0) {
    LOGE_AS(kLoadRoutine, "Can't get iar_state");
    return -EINVAL;
  }
  if (state != IAR_STATE_ACTIVATED) {
    LOGE_AS(kLoadRoutine, "invalid iar_state [%d]", state);
    return -EINVAL;
  }
  return 0;
}

// Entry 0 (the firmware's CMAC), then the packed apps' and the 3rd-party
// UEFI apps' entries of the table: 0 or the failure.
int fill_table(iar_fw_cmac_table* table) {
  char fw_name[kFwNameBuf] = {};
  int ret = get_firmware_name(fw_name, sizeof(fw_name));
  if (ret < 0) {
    LOGE_AS(kLoadRoutine, "failed to get firmware name. ret [%d]", ret);
    return ret;
  }
  LOGD_AS(kLoadRoutine, "firmware_name [%s]", fw_name);
  ret = read_stored_cmac(fw_name, &table->entry[0]);
  if (ret < 0) {
    LOGE_AS(kLoadRoutine, "failed to get cmac from IAR DB. ret [%d]", ret);
    return ret;
  }
  if (ret != static_cast<int>(IAR_CMAC_SIZE)) return invalid_size(ret);
  g_soc_ver = fw_name[4];
  g_fw_type = fw_name[5];
  ret = load_packed_gex_apps(table);
  if (ret < 0) return ret;
  ret = load_uefi_apps(table);
  return ret < 0 ? ret : 0;
}

}  // namespace
}  // namespace vekar

extern "C" int iar_load_kiv_firmware_cmac(void) {
  using namespace vekar;
  if (int ret = check_activated_for_load(); ret != 0) return ret;
  iar_fw_cmac_table table = {};
  if (int ret = fill_table(&table); ret != 0) return ret;
  log_table(table);
  if (int ret = issue_fw_cmac_cmd(&table); ret < 0) return ret;
  LOGD_AS(kLoadRoutine, "Completed ok");
  return 0;
}
