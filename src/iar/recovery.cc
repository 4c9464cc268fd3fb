// Recovery of this side's IAR database while the SP stays activated: the
// SP's state asked first (health check 5; recovery runs only for an SP that
// reports itself activated), then the directories, copies of the current
// images, placeholder records, their move and, last, the activated state.
// Nothing else is sent to the SP; the boot check and the post-load hook later
// replace the placeholder CMACs with the SP's.
//
// The state is written when everything else is done: a recovery that was
// interrupted or failed leaves this side not activated, so the next question
// whether recovery is needed still says yes and the next run finishes it.
// (Written first, the activated state hid an unfinished database for good.)
#define LOG_TAG "iarlib"

#include "iar/recovery.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "common/dir_mode.h"
#include "common/log.h"
#include "iar/hash_helpers.h"
#include "iar/platform_apps.h"
#include "iar_db/db_file_writer.h"
#include "iar_db/placeholders.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_iar_boot.h"
#include "vekar/vekar_iar_db.h"

namespace vekar {
namespace {

constexpr const char kRoutine[] = "store_image_and_create_iar_db_files";
constexpr size_t kFwNameBuf = 10;
constexpr size_t kCmacSize = 16;

// The database directories, created when missing.
constexpr const char* kDbDirs[] = {"/mnt/vendor/kivnvm/iar_db", "/mnt/vendor/persist/iar_db"};

int make_missing_db_dirs() {
  for (const char* dir : kDbDirs) {
    struct stat st;
    if (stat(dir, &st) == 0) continue;
    LOGE_AS("iar_perform_recovery", "iar-db directory [%s] is missing, create it.", dir);
    int ret = mkdir(dir, kLibraryDirMode);
    if (ret != 0) {
      const int err = errno;
      LOGE_AS("iar_perform_recovery", "Creating directory %s failed (%d), [%d] [%s]", dir, ret, err,
              strerror(err));
      return -err;
    }
    LOGD_AS("iar_perform_recovery", "iar-db directory [%s] created OK.", dir);
  }
  return 0;
}

int store_or_report(const char* name, bool is_firmware, bool is_uefi) {
  int ret = store_image_and_create_iar_db_files(name, is_firmware, is_uefi);
  if (ret < 0) LOGE_AS("iar_perform_recovery", "store_image_and_create_iar_db_files Failed. val: [%d].\n", ret);
  return ret;
}

// Every image that recovery records, after the firmware: the packed platform
// apps, the non-UEFI platform app, and uefi0 to uefi2.
int store_apps(char c4, char c5) {
  for (const char* base : kPackedGexApps) {
    char name[kAppImageNameSize];
    app_image_name(name, base, c4, c5);
    int ret = store_or_report(name, false, true);
    if (ret < 0) return ret;
  }
  char macch[kAppImageNameSize];
  app_image_name(macch, kNonUefiGexApp, c4, c5);
  int ret = store_or_report(macch, false, false);
  if (ret < 0) return ret;
  for (const char* name : kPublishedUefiApps) {
    ret = store_or_report(name, false, true);
    if (ret < 0) return ret;
  }
  return 0;
}

// A run that ends early still flushes the directories whose renames it
// left unflushed; the run's own failure is the result.
int flushed_result(int ret) {
  flush_db_directories("iar_perform_recovery");
  return ret;
}

}  // namespace

int store_image_and_create_iar_db_files(const char* name, bool is_firmware, bool is_uefi) {
  int ret;
  if (is_firmware) {
    ret = iar_db_store_firmware_images(name, true);
    if (ret < 0) {
      LOGE_AS(kRoutine, "storing FW images failed [%d].\n", ret);
      return ret;
    }
  } else if (!is_uefi) {
    ret = iar_db_store_app_image(name, nullptr, true);
    if (ret < 0) {
      LOGE_AS(kRoutine, "%s: failed to store image. ret [%d].\n", name, ret);
      return ret;
    }
  }
  if (is_firmware || !is_uefi) {
    ret = iar_db_store_image_hash(name, kIarPlaceholders.hash, IAR_HASH_SIZE, true);
    if (ret < 0) {
      LOGE_AS(kRoutine, "failed storing hash for %s: overwrite: false.\n", name);
      return ret;
    }
  }
  ret = iar_db_store_image_cmac(name, kIarPlaceholders.hash, kCmacSize);
  if (ret < 0) LOGE_AS(kRoutine, "iar_db_store_image_cmac Failed. val: [%d].\n", ret);
  return ret;
}

}  // namespace vekar

extern "C" int iar_perform_recovery(void) {
  static constexpr char kRoutine[] = "iar_perform_recovery";
  using namespace vekar;
  LOGI_AS(kRoutine, "----- Performing IAR Recovery -----\n");
  // Recovery rebuilds this side for an SP that is activated; for any other
  // SP it would record a state the SP does not share, which hides the
  // activation the SP still needs. It is refused before anything is written.
  uint32_t sp_state = 0;
  int ret = sp_iar_state_from_health(&sp_state, kRoutine);
  if (ret < 0) return ret;
  if (sp_state != IAR_STATE_ACTIVATED) {
    LOGE_AS(kRoutine,
            "IAR KIV state is [%u], not activated: recovery refused, nothing written (an SP that is not "
            "activated is activated with iar_activate)\n",
            sp_state);
    return -EINVAL;
  }
  ret = make_missing_db_dirs();
  if (ret < 0) return ret;
  char fw_name[kFwNameBuf] = {};
  ret = get_firmware_name(fw_name, sizeof(fw_name));
  if (ret < 0) return ret;
  // The app names take characters 4 and 5 of this reading; g_soc_ver and
  // g_fw_type stay as they are.
  const char c4 = fw_name[4];
  const char c5 = fw_name[5];
  {
    // The copies and placeholder records are made durable together, and on
    // a failure what was written so far: one flush of their file system
    // before their renames. The flush of the directory is left to the move,
    // which flushes it before any rename of its own, or to the end of the
    // run.
    db_write_batch batch(kRoutine);
    ret = store_or_report(fw_name, true, false);
    if (ret >= 0) ret = store_apps(c4, c5);
    const int committed = batch.commit_leaving_directories();
    if (ret >= 0 && committed != 0) {
      LOGE_AS(kRoutine, "storing records failed, ret [%d]\n", committed);
      ret = committed;
    }
  }
  if (ret < 0) return flushed_result(ret);
  ret = iar_db_copy_iar_db();
  if (ret < 0) {
    LOGE_AS(kRoutine, "iar_db_copy_iar_db Failed with val: [%d].\n", ret);
    return flushed_result(ret);
  }
  // Nothing to move (an earlier run moved it all) leaves the records'
  // directory to this flush.
  if (ret = flush_db_directories(kRoutine); ret != 0) return ret;
  ret = iar_db_set_iar_state(IAR_STATE_ACTIVATED);
  if (ret != 0) {
    LOGE_AS(kRoutine, "iar_db_set_iar_state Failed with val: [%d].\n", ret);
    return ret;
  }
  LOGI_AS(kRoutine, "iar_perform_recovery Succeeded.\n");
  return 0;
}
