// Command transport: device readiness, the lazily opened control device and
// the one routine through which every control-device command passes.
#define LOG_TAG "vekarlib"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "common/channel_names.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/strings.h"
#include "common/thread_annotations.h"
#include "transport/channels.h"
#include "transport/driver.h"

namespace vekar {
namespace {

constexpr const char kNodeDir[] = "/dev/";
constexpr useconds_t kPollPeriodUs = 10000;
constexpr int kMaxPolls = 1000;
constexpr int kFdLimit = 1000;
constexpr size_t kPathSize = 4096;

// Set to the outcome of every poll; once true never polled again.
std::atomic<bool> g_sp_kernel_node_ready{false};
std::atomic<bool> g_control_node_ready{false};
std::atomic<int> g_control_ch_fd{-1};
// Serialises the lazy open so that racing first commands open the device once.
// Taken by any command, so under g_ch_lock (a registration) or a name's
// exchange guard; nothing is taken under it.
mutex g_open_lock ACQUIRED_AFTER(g_ch_lock);

bool wait_node_ready(std::atomic<bool>& ready, const char* name) {
  for (int poll = 1;; ++poll) {
    if (ready.load(std::memory_order_acquire)) return true;
    char path[kPathSize];
    copy_str(path, sizeof(path), kNodeDir);
    append_str(path, sizeof(path), name);
    struct stat st;
    ready.store(stat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFCHR, std::memory_order_release);
    usleep(kPollPeriodUs);
    if (poll == kMaxPolls) {
      LOGE_AS("wait_skp_ready", "ch [%s] NOT ready!\n", name);
      return false;
    }
  }
}

bool fd_valid(int fd) { return fd >= 1 && fcntl(fd, F_GETFL) != -1; }

// Opens the control device; returns the descriptor or a negated errno value.
int open_control_ch() {
  static constexpr char kRoutine[] = "open_control_ch";
  errno = 0;
  int fd = open("/dev/vekar", O_RDWR);
  if (fd >= 0 && fd < kFdLimit) {
    g_control_ch_fd.store(fd, std::memory_order_release);
    LOGD_AS(kRoutine, "Control channel opened successfully\n");
    return fd;
  }
  int err = -errno;
  LOGE_AS(kRoutine, "Invalid control channel fd [%d], err [%d]\n", fd, err);
  if (fd >= 0) {
    close(fd);
    // An open beyond the descriptor limit is no system error (errno is 0):
    // report that the process holds too many descriptors.
    if (err == 0) err = -EMFILE;
  }
  g_control_ch_fd.store(-1, std::memory_order_release);
  return err;
}

int control_fd() {
  int fd = g_control_ch_fd.load(std::memory_order_acquire);
  if (fd_valid(fd)) return fd;
  lock_guard lock(g_open_lock);
  fd = g_control_ch_fd.load(std::memory_order_acquire);
  if (fd_valid(fd)) return fd;  // another thread opened it meanwhile
  return open_control_ch();
}

}  // namespace

int issue_control_command(int fd, unsigned long cmd, void* arg, bool debug) {
  static constexpr char kRoutine[] = "vekar_ioctl";
  const unsigned long code = cmd & 0xFFFFFFFFul;
  LOGD_IF(debug, kRoutine, "vekar_ioctl: command ID [%lu]\n", cmd);
  int ret = ioctl(fd, code, arg);
  if (ret >= 0) return ret;
  int err = -errno;
  LOGE_AS(kRoutine, "IOCTL failed: ret[%d], error [%d]\n", ret, err);
  return err;
}

unique_fd open_watch_descriptor() {
  static constexpr char kRoutine[] = "open_watch_descriptor";
  unique_fd fd(open("/dev/vekar", O_RDWR | O_CLOEXEC));
  if (!fd.ok()) {
    const int err = errno;
    LOGE_AS(kRoutine, "open of the control device failed, errno [%d]\n", err);
  }
  return fd;
}

bool wait_skp_ready() {
  // Once both nodes were seen, every later call returns here.
  if (g_sp_kernel_node_ready.load(std::memory_order_acquire) && g_control_node_ready.load(std::memory_order_acquire)) {
    return true;
  }
  if (!wait_node_ready(g_sp_kernel_node_ready, kSpKernelChName)) return false;
  return wait_node_ready(g_control_node_ready, kControlChName);
}

int control_command(unsigned long cmd, void* arg, bool debug) {
  static constexpr char kRoutine[] = "vekar_ioctl";
  const unsigned long code = cmd & 0xFFFFFFFFul;
  // A command whose code says it carries a record is refused without one:
  // the driver would take a null record for a user pointer.
  if (arg == nullptr && (_IOC_DIR(code) != _IOC_NONE || _IOC_SIZE(code) != 0)) {
    LOGE_AS(kRoutine, "Invalid NULL argument for command ID [%lu]\n", cmd);
    return -EINVAL;
  }
  if (!wait_skp_ready()) {
    LOGE_AS(kRoutine, "Control ch is not ready\n");
    return -ENODEV;
  }
  int fd = control_fd();
  if (fd < 0) {
    LOGE_AS(kRoutine, "Failed to open control channel, ret [%d]\n", fd);
    return fd;
  }
  return issue_control_command(fd, cmd, arg, debug);
}

}  // namespace vekar

extern "C" VEKAR_EXPORT int vekar_ioctl(unsigned long cmd, void* arg) {
  return vekar::control_command(cmd, arg, true);
}

extern "C" VEKAR_EXPORT void vekarlib_signal_handler(int signum) {
  static constexpr char kRoutine[] = "vekarlib_signal_handler";
  if (signum == SIGUSR2) {
    LOGD_AS(kRoutine, "signal %u detected - to cancel blocking I/O operation", static_cast<unsigned>(signum));
  } else {
    LOGD_AS(kRoutine, "Caught signal %d\n", signum);
  }
}
