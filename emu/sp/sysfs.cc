#include "sp/sysfs.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <vekar_base/unique_fd.h>

#include "emu/sandbox.h"

namespace emu {

// Does not check for a sandbox itself: the caller must, as publish_firmware_name does.
int write_sysfs_file(const char* name, const std::string& contents) {
  std::string path = std::string(sandbox::kSysfsDir) + "/" + name;
  vekar::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return -errno;
  ssize_t n = write(fd.get(), contents.data(), contents.size());
  if (n < 0) return -errno;
  return n == static_cast<ssize_t>(contents.size()) ? 0 : -EIO;
}

void publish_firmware_name(State& s) {
  if (!sandbox::inside()) return;  // never outside the sandbox
  std::string path = std::string(sandbox::kSysfsDir) + "/firmware_name";
  if (!s.sp->firmware_name_present) {
    unlink(path.c_str());
    return;
  }
  write_sysfs_file("firmware_name", s.sp->firmware_name_file);
}

void publish_sysfs_files(State& s) {
  s.sp->firmware_name_present = true;
  publish_firmware_name(s);
}

}  // namespace emu
