#define LOG_TAG "iarlib"

#include "iar_db/db_room.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "common/log.h"
#include "iar_db/image_names.h"
#include "vekar/vekar_iar_db.h"

namespace vekar {
namespace {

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

int refuse(const char* routine, const char* dir, uint64_t free_bytes, uint64_t needed) {
  LOGE_AS(routine, "not enough room on %s: %llu bytes free, %llu needed", dir,
          static_cast<unsigned long long>(free_bytes), static_cast<unsigned long long>(needed));
  return -ENOSPC;
}

}  // namespace

int check_db_room_for_activation(uint32_t records, const char* routine) {
  const partition_room persist = room_of(IAR_DB_PERSIST_DIR);
  const partition_room kivnvm = room_of(IAR_DB_KIVNVM_DIR);
  // Each file is written beside the one it replaces: one block per record and
  // one more for the file being replaced.
  uint64_t persist_need = (static_cast<uint64_t>(records) + 1) * persist.block;
  uint64_t kivnvm_need =
      uefi_records_bytes(kivnvm.block) + (static_cast<uint64_t>(records) + 2) * kivnvm.block;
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
