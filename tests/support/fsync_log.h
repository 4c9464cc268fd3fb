// A log of the files and directories that the calling thread flushes with
// fsync or syncfs: a seccomp filter hands every such call of the thread to a
// supervisor thread, which notes what the descriptor names (a syncfs as
// "syncfs " + the path) and lets the call go on. The
// filter stays for the life of the test's process (each test case runs in a
// process of its own).
#pragma once

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vekar_test {

#if defined(__x86_64__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_ARM;
#endif

class FsyncLog {
 public:
  // Starts logging the calling thread's fsync calls; ok() tells whether it could.
  FsyncLog() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_syncfs, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
    listener_ = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    if (listener_ < 0) return;
    // The supervisor outlives this object: the filter cannot be taken away,
    // and an fsync without a supervisor would fail.
    std::thread([state = state_, fd = listener_] { supervise(*state, fd); }).detach();
  }
  FsyncLog(const FsyncLog&) = delete;
  FsyncLog& operator=(const FsyncLog&) = delete;

  bool ok() const { return listener_ >= 0; }

  // Each flush in order as "syncfs DIR" (the file system of a file in DIR),
  // "dir DIR" (a directory) or "file DIR" (a file in DIR): what a sequence of
  // flushes made durable, without the temporary files' random names.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const std::string& p : paths()) {
      const bool fs = p.rfind("syncfs ", 0) == 0;
      const std::string path = fs ? p.substr(7) : p;
      const size_t slash = path.rfind('/');
      const bool temp = slash != std::string::npos && path.compare(slash, 2, "/.") == 0;
      if (fs) {
        out.push_back("syncfs " + (temp ? path.substr(0, slash) : path));
      } else if (temp) {
        out.push_back("file " + path.substr(0, slash));
      } else {
        out.push_back("dir " + path);
      }
    }
    return out;
  }

  // What each fsync flushed, in order (paths without a trailing slash).
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->paths;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> paths;
  };

  static void supervise(State& state, int fd) {
    for (;;) {
      seccomp_notif req = {};
      if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;
        return;
      }
      std::string link = "/proc/" + std::to_string(req.pid) + "/fd/" + std::to_string(req.data.args[0]);
      char target[4096] = {};
      ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      {
        std::lock_guard<std::mutex> lock(state.mu);
        std::string what = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
        if (req.data.nr == __NR_syncfs) what = "syncfs " + what;
        state.paths.push_back(what);
      }
      seccomp_notif_resp resp = {};
      resp.id = req.id;
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  int listener_ = -1;
};

}  // namespace vekar_test
