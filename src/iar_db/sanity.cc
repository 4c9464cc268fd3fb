// Upkeep of the database: what killed writers left behind, pending files
// that no update can use, UEFI records a move left in the persist directory
// (killed between a copy and its removal, or a recovery or boot check that
// stopped before its move), and a missing or damaged firmware hash repaired
// from the firmware copy.
#define LOG_TAG "iarlib"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/heap_block.h"
#include "common/log.h"
#include "iar/hash_helpers.h"
#include "iar_db/db_file_writer.h"
#include "iar_db/generations.h"
#include "iar_db/image_names.h"
#include "vekar/vekar_iar_db.h"

using namespace vekar;

namespace {

// Pending files (".new") in the KIV NVM directory belong to no update: an
// update's pending files live in the persist directory, where promotion looks
// for them; a move of UEFI records run while an update was pending (or killed
// part way) carries them here, where nothing reads, promotes or removes them.
void remove_unused_pending_files(const char* routine) {
  static constexpr char kNew[] = ".new";
  DIR* dir = opendir(IAR_DB_KIVNVM_DIR);
  if (dir == nullptr) return;
  while (struct dirent* e = readdir(dir)) {
    const size_t len = strlen(e->d_name);
    if (len <= 4 || strcmp(e->d_name + len - (sizeof(kNew) - 1), kNew) != 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (unlinkat(dirfd(dir), e->d_name, 0) != 0) {
      const int err = errno;
      LOGE_AS(routine, "removing unused pending file %s%s failed [%d] [%s]", IAR_DB_KIVNVM_DIR, e->d_name, err,
              strerror(err));
      continue;
    }
    LOGD_AS(routine, "removed unused pending file %s%s", IAR_DB_KIVNVM_DIR, e->d_name);
  }
  closedir(dir);
}

// The firmware's hash computed from its copy in the database, stored and
// moved to where it is read: 0 or the failing step's result.
int rebuild_firmware_hash(const char* fw_name) {
  static constexpr char kRoutine[] = "iar_maintain_database_sanity";
  int size = iar_db_get_firmware_size(fw_name);
  LOGD_AS(kRoutine, "fw size: %d.\n", size);
  if (size < 0) {
    LOGE_AS(kRoutine, "Getting FW size failed: %d.\n", size);
    return size;
  }
  if (size == 0) {
    LOGE_AS(kRoutine, "fw size: %s is invalid: %d.\n", fw_name, 0);
    return -EINVAL;
  }
  heap_block image = heap_block::zeroed(static_cast<size_t>(size));
  if (!image.ok()) {
    LOGE_AS(kRoutine, "Allocating %zu bytes failed.\n", static_cast<size_t>(size));
    return -EFAULT;
  }
  int got = iar_db_get_firmware_image(fw_name, image.get(), image.size());
  if (got < 0) {
    LOGE_AS(kRoutine, "Getting fw image failed. ret [%d]", got);
    return got;
  }
  // The hash covers exactly the bytes of the copy: a copy that changed size
  // since it was measured is not hashed with a zero-filled tail.
  if (got != size) {
    LOGE_AS(kRoutine, "fw image: read [%d] bytes, expected [%d]", got, size);
    return -EFAULT;
  }
  uint8_t hash[IAR_HASH_SIZE];
  if (int ret = calc_buff_hash(image.get(), image.size(), hash); ret < 0) {
    LOGE_AS(kRoutine, "failed to calc hash. ret [%d]", ret);
    return ret;
  }
  if (int ret = iar_db_store_image_hash(fw_name, hash, sizeof(hash), true); ret < 0) {
    LOGE_AS(kRoutine, "storing FW hash failed [%d].\n", ret);
    return ret;
  }
  if (int ret = iar_db_copy_iar_db(); ret < 0) {
    LOGE_AS(kRoutine, "Copying IAR DB failed [%d].\n", ret);
    return ret;
  }
  return 0;
}

}  // namespace

extern "C" VEKAR_EXPORT int32_t iar_maintain_database_sanity(void) {
  static constexpr char kRoutine[] = "iar_maintain_database_sanity";
  // What killed writers left behind goes first, whatever the hash's state.
  remove_stale_db_temporaries(IAR_DB_PERSIST_DIR, kRoutine);
  remove_stale_db_temporaries(IAR_DB_KIVNVM_DIR, kRoutine);
  remove_unused_pending_files(kRoutine);
  // UEFI records are read from the KIV NVM directory only: one left in the
  // persist directory is finished moving (a placeholder still never replaces
  // a real record there). A move that fails does not keep the hash from its
  // check; its failure is the result when nothing else fails.
  int moved = 0;
  if (persist_holds_uefi_records()) {
    LOGD_AS(kRoutine, "UEFI records left in %s, finishing their move.\n", IAR_DB_PERSIST_DIR);
    moved = iar_db_copy_iar_db();
    if (moved < 0) LOGE_AS(kRoutine, "Copying IAR DB failed [%d].\n", moved);
  }

  char fw_name[10] = {};
  if (int ret = get_firmware_name(fw_name, sizeof(fw_name)); ret < 0) {
    LOGE_AS(kRoutine, "Getting FW name failed: %d.\n", ret);
    return ret;
  }
  char hash_path[IAR_DB_NAME_SIZE];
  if (iar_db_get_hash_full_name(fw_name, hash_path, sizeof(hash_path)) != 0) {
    LOGE_AS(kRoutine, "Getting FW name failed: %d.\n", -EINVAL);
    return -EINVAL;
  }
  LOGD_AS(kRoutine, "checking sanity for: %s.\n", hash_path);
  if (iar_db_check_file_sanity(hash_path, IAR_HASH_SIZE) == 0) return moved < 0 ? moved : 0;

  LOGD_AS(kRoutine, "Hash sanity test for %s failed, creating hash file.\n", fw_name);
  return rebuild_firmware_hash(fw_name);
}
