#define LOG_TAG "iarlib"

#include "iar_db/db_room.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <string.h>

#include "common/log.h"
#include "iar/hash_helpers.h"
#include "iar_db/image_names.h"
#include "vekar/vekar_iar_db.h"

namespace vekar {
namespace {

constexpr size_t kFirmwareNameLength = 6;  // the part of the name the firmware's files share

// Free bytes and block size of the file system holding dir; false when
// statvfs cannot say.
struct partition_room {
  bool known = false;
  dev_t dev = 0;
  uint64_t free_bytes = 0;
  uint64_t block = 1;
};

partition_room room_of(const char* dir) {
  partition_room r;
  struct statvfs vfs;
  struct stat st;
  if (statvfs(dir, &vfs) != 0 || stat(dir, &st) != 0) return r;
  r.known = true;
  r.dev = st.st_dev;
  r.block = vfs.f_frsize != 0 ? vfs.f_frsize : (vfs.f_bsize != 0 ? vfs.f_bsize : 1);
  r.free_bytes = static_cast<uint64_t>(vfs.f_bavail) * r.block;
  return r;
}

uint64_t blocks_of(uint64_t size, uint64_t block) { return (size + block - 1) / block * block; }

// The UEFI records now in the persist directory, which the move copies into
// the KIV NVM directory: their size in whole blocks of `block` bytes.
uint64_t uefi_records_bytes(uint64_t block) {
  DIR* dir = opendir(IAR_DB_PERSIST_DIR);
  if (dir == nullptr) return 0;
  uint64_t total = 0;
  while (struct dirent* e = readdir(dir)) {
    uint32_t type = IMAGE_TYPE_COUNT;
    if (e->d_name[0] == '.' || get_iar_image_type(e->d_name, &type) != 0 || !is_uefi_image_type(type)) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    total += blocks_of(static_cast<uint64_t>(st.st_size), block);
  }
  closedir(dir);
  return total;
}

uint64_t file_bytes(int dirfd, const char* name, uint64_t block) {
  struct stat st;
  if (fstatat(dirfd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return 0;
  return blocks_of(static_cast<uint64_t>(st.st_size), block);
}

// The files the firmware's copy takes from the image directory (those whose
// names begin with the firmware name's first six characters), in blocks.
uint64_t firmware_files_bytes(const char* fw_name, uint64_t block) {
  if (fw_name == nullptr) return 0;
  DIR* dir = opendir(IAR_IMAGE_DIR);
  if (dir == nullptr) return 0;
  uint64_t total = 0;
  while (struct dirent* e = readdir(dir)) {
    if (strncmp(e->d_name, fw_name, kFirmwareNameLength) != 0) continue;
    total += file_bytes(dirfd(dir), e->d_name, block);
  }
  closedir(dir);
  return total;
}

int refuse(const char* routine, const char* dir, uint64_t free_bytes, uint64_t needed) {
  LOGE_AS(routine, "not enough room on %s: %llu bytes free, %llu needed", dir,
          static_cast<unsigned long long>(free_bytes), static_cast<unsigned long long>(needed));
  return -ENOSPC;
}

}  // namespace

int check_db_room_for_activation(const activation_writes& w, const char* routine) {
  const partition_room persist = room_of(IAR_DB_PERSIST_DIR);
  const partition_room kivnvm = room_of(IAR_DB_KIVNVM_DIR);
  const uint64_t records = static_cast<uint64_t>(w.cmacs) + w.hashes;
  const uint64_t fw_records = w.fw_name != nullptr ? 1 : 0;  // the firmware's hash
  uint64_t app_copy = 0;
  if (w.app_copy != nullptr) app_copy = file_bytes(AT_FDCWD, w.app_copy, persist.block);
  // Persist: every copy and record in full, beside what it replaces.
  uint64_t persist_need = firmware_files_bytes(w.fw_name, persist.block) + app_copy +
                          (records + fw_records + 1) * persist.block;
  // KIV NVM: the UEFI records the move carries (those in the persist
  // directory now, the firmware's copies and hash to come, the CMACs), and
  // the state file.
  uint64_t kivnvm_need = uefi_records_bytes(kivnvm.block) + firmware_files_bytes(w.fw_name, kivnvm.block) +
                         (w.cmacs + fw_records + 2) * kivnvm.block;
  if (persist.known && kivnvm.known && persist.dev == kivnvm.dev) {
    persist_need += kivnvm_need;
    kivnvm_need = 0;
  }
  if (persist.known && persist.free_bytes < persist_need)
    return refuse(routine, IAR_DB_PERSIST_DIR, persist.free_bytes, persist_need);
  if (kivnvm.known && kivnvm_need != 0 && kivnvm.free_bytes < kivnvm_need)
    return refuse(routine, IAR_DB_KIVNVM_DIR, kivnvm.free_bytes, kivnvm_need);
  return 0;
}

}  // namespace vekar
