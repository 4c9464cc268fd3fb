// The default state directory's first-use contents: the SP's vendor key, and
// the sample image set, signed with it, in the sandbox's vendor image
// directory.
#include "sample_state.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "emu/control.h"
#include "image_builder.h"

namespace vekar_emu {
namespace {

constexpr const char kImageDir[] = "/vendor/firmware_mnt/image";

// 1 when the directory holds no entry, 0 when it holds one, or -errno.
int is_empty_dir(const char* path) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(path), closedir);
  if (d == nullptr) return -errno;
  int empty = 1;
  while (struct dirent* e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      empty = 0;
      break;
    }
  }
  return empty;
}

}  // namespace

int fill_sample_state() {
  // The device's start-up makes the IAR database directories.
  for (const char* dir : {"/mnt/vendor/persist/iar_db", "/mnt/vendor/kivnvm/iar_db"}) {
    if (mkdir(dir, 0771) != 0 && errno != EEXIST) return -errno;
  }
  vekar_test::set_signing_key(emu::vendor_key());
  int empty = is_empty_dir(kImageDir);
  if (empty <= 0) return empty;
  return vekar_test::write_image_set(kImageDir, vekar_test::sample_image_set());
}

}  // namespace vekar_emu
