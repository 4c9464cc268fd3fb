// Device nodes: the control device, the SP kernel's node and the utility
// device as character devices, and the utility device's sysfs files.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include <vekar_base/unique_fd.h>

#include "check.h"
#include "driver.h"

namespace vekar_check {
namespace {

constexpr uint32_t kBoundMs = 5000;
constexpr const char* kSysfsDir = "/sys/devices/platform/soc/soc:kalt,tevo_utils/";

Outcome char_device(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return fail(std::string(path) + " is missing (" + errno_name(errno) + ")");
  if (!S_ISCHR(st.st_mode)) return fail(std::string(path) + " exists but is not a character device");
  return pass(std::string(path) + ": character device " + std::to_string(major(st.st_rdev)) + ":" +
              std::to_string(minor(st.st_rdev)));
}

Outcome control_node(const Options&) { return char_device("/dev/vekar"); }
Outcome sp_kernel_node(const Options&) { return char_device("/dev/sp_kernel"); }
Outcome utils_node(const Options&) { return char_device("/dev/tevo_utils"); }

// The bytes a sysfs file gives (its stat size says nothing there), at most
// `limit` + 1 of them; -errno when it cannot be read.
int read_sysfs(const std::string& path, std::string* content, size_t limit) {
  vekar::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return -errno;
  content->clear();
  char buf[512];
  while (content->size() <= limit) {
    const ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  return 0;
}

// One file of the directory: its size as a binary file of `size` bytes, or
// as a firmware name (1 to 32 bytes of text with an optional line end).
std::string sysfs_problem(const char* name, size_t size) {
  const std::string path = std::string(kSysfsDir) + name;
  std::string content;
  if (int rc = read_sysfs(path, &content, 4096); rc < 0) return std::string(name) + " cannot be read (" + errno_name(rc) + ")";
  if (size != 0) {
    if (content.size() != size) {
      return std::string(name) + " holds " + std::to_string(content.size()) + " bytes, not " + std::to_string(size);
    }
    return "";
  }
  std::string text = content;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return std::string(name) + " is empty";
  if (content.size() > 32) return std::string(name) + " holds " + std::to_string(content.size()) + " bytes, more than 32";
  for (char c : text) {
    if (c < 0x21 || c > 0x7E) return std::string(name) + " is not a file name";
  }
  return "";
}

Outcome sysfs_files(const Options&) {
  std::string problems;
  for (auto [name, size] : {std::pair<const char*, size_t>{"firmware_name", 0}, {"calc_fw_cmac", 16},
                            {"calc_apps_cmac", 112}}) {
    const std::string p = sysfs_problem(name, size);
    if (!p.empty()) problems += (problems.empty() ? "" : "; ") + p;
  }
  if (!problems.empty()) return fail(problems);
  std::string fw;
  read_sysfs(std::string(kSysfsDir) + "firmware_name", &fw, 32);
  if (!fw.empty() && fw.back() == '\n') fw.pop_back();
  return pass("firmware " + fw + ", calc_fw_cmac 16 bytes, calc_apps_cmac 112 bytes");
}

VEKAR_CHECK("nodes", "control-device", "the control device /dev/vekar exists as a character device", kBoundMs,
            kNeedsNothing, Destructive::No, control_node);
VEKAR_CHECK("nodes", "sp-kernel-node", "the SP kernel's node /dev/sp_kernel exists as a character device",
            kBoundMs, kNeedsNothing, Destructive::No, sp_kernel_node);
VEKAR_CHECK("nodes", "utility-device", "the utility device /dev/tevo_utils exists as a character device",
            kBoundMs, kNeedsNothing, Destructive::No, utils_node);
VEKAR_CHECK("nodes", "sysfs-files",
            "the utility device's sysfs files hold a firmware name (at most 32 bytes), the firmware's CMAC "
            "(16 bytes) and the seven app CMACs (112 bytes)",
            kBoundMs, kNeedsNothing, Destructive::No, sysfs_files);

}  // namespace
}  // namespace vekar_check
