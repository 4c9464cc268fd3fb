/*
 * Guards a state directory so that one run at a time uses it, and records which process is that
 * run's host. A run first opens the directory, then locks it, and writes the pid file once its
 * host has started. The lock decides whether a run exists; the pid file only tells which process
 * to name or join. After opening, files are reached relative to the directory's descriptor, which
 * still works when the sandbox hides the path.
 */
#include "state_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "host/host_socket.h"

namespace vekar_emu {
namespace {

// What a state directory holds; anything else marks a directory of another use.
bool is_state_entry(const char* name) {
  // A new file kept at the top of the state directory belongs in this list, or a directory holding
  // nothing else is refused.
  for (const char* known : {"sp", "persist", "kivnvm", "image", "host.pid", "host.pid.new", kLockFileName,
                            "library.log", "daemon", "daemon.new"}) {
    if (strcmp(name, known) == 0) return true;
  }
  return false;
}

// "" when `dir` is empty or a state directory; else the name of an entry
// that does not belong to one.
std::string foreign_entry(int dir) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // stays open.
  vekar::unique_fd copy(fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy.ok()) return "";
  std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(copy.get()), closedir);
  if (d == nullptr) return "";
  copy.release();  // the directory stream owns it now
  std::string foreign;
  bool known = false;
  while (struct dirent* e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (is_state_entry(e->d_name)) {
      known = true;
    } else if (foreign.empty()) {
      foreign = e->d_name;
    }
  }
  // One known entry is enough: sp beside notes.txt passes, while notes.txt alone is returned as
  // foreign.
  return known ? "" : foreign;
}

// Makes each missing parent in turn: /a/b gives mkdir of /a, then of /a/b. Starting at 1 skips the
// leading slash, which would otherwise yield an empty name.
int make_dirs(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
  }
  return 0;
}

// Whether the pid file names a live vekar-emu process.
bool host_is_up(int dir) {
  const long pid = read_pid_file(dir);
  if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) return false;
  const std::string comm_path = "/proc/" + std::to_string(pid) + "/comm";
  const vekar::unique_fd comm(open(comm_path.c_str(), O_RDONLY | O_CLOEXEC));
  // The zeroed last byte ends the string. Only the first nine characters are compared, so the
  // newline that follows the name in comm does not matter.
  char name[16] = {};
  return comm.ok() && read(comm.get(), name, sizeof(name) - 1) > 0 && strncmp(name, "vekar-emu", 9) == 0;
}

}  // namespace

// Has to come before lock_state_dir, which creates the lock file: that file is a known entry and
// would make a directory of another use pass the check.
vekar::unique_fd open_state_dir(const std::string& path, std::string* why) {
  if (int rc = make_dirs(path); rc != 0) {
    *why = "cannot make the state directory " + path + ": " + strerror(-rc);
    return vekar::unique_fd();
  }
  vekar::unique_fd dir(open(path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!dir.ok()) {
    *why = "cannot open the state directory " + path + ": " + strerror(errno);
    return dir;
  }
  if (const std::string foreign = foreign_entry(dir.get()); !foreign.empty()) {
    *why = path + " is not a state directory of vekar-emu (it holds '" + foreign +
           "' and no sp, persist, kivnvm or image); give a new or empty directory";
    return vekar::unique_fd();
  }
  // Asks for the effective user, whose rights the later writes use; the default would test the
  // real one.
  if (faccessat(dir.get(), ".", W_OK, AT_EACCESS) != 0) {
    *why = "the state directory " + path + " is not writable: " + strerror(errno);
    return vekar::unique_fd();
  }
  return dir;
}

// The lock lasts as long as a descriptor of this open file does, in this process or in a child
// that inherited it, so the caller must keep the result.
vekar::unique_fd lock_state_dir(int dir, const std::string& path, std::string* why) {
  vekar::unique_fd lock(openat(dir, kLockFileName, O_CREAT | O_RDWR | O_CLOEXEC, 0644));
  if (!lock.ok()) {
    *why = "cannot open " + path + "/" + kLockFileName + ": " + strerror(errno);
    return lock;
  }
  // Held by a run whose host is up: refused at once. Held otherwise, it is a
  // shell looking whether a run holds it (it holds it for a moment), or a run
  // that is starting or ending: asked again for a while.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || host_is_up(dir) || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After a success in the loop this changes nothing, as the same open file already holds the
  // lock. After a break it is the last try, and it sets errno afresh, which host_is_up may have
  // overwritten.
  if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK) {
    *why = "cannot lock " + path + "/" + kLockFileName + ": " + strerror(errno);
    return vekar::unique_fd();
  }
  const long pid = read_pid_file(dir);
  char real[PATH_MAX];
  // The absolute path makes the suggested join command work from another working directory.
  const std::string shown = realpath(path.c_str(), real) != nullptr ? real : path;
  *why = "a sandbox already runs for " + shown +
         (pid > 0 ? " (its emulator host is process " + std::to_string(pid) + ")" : std::string()) +
         "; run a command in it with: vekar-emu join --state " + shown + " -- COMMAND";
  return vekar::unique_fd();
}

bool state_dir_locked(const std::string& path) {
  const vekar::unique_fd lock(open((path + "/" + kLockFileName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!lock.ok()) return false;
  // Shared, so that several shells looking at once do not take each other for a run; only an
  // exclusive holder makes this fail with EWOULDBLOCK.
  if (flock(lock.get(), LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  flock(lock.get(), LOCK_UN);
  return false;
}

// The text is written under a temporary name and then renamed, so a reader finds the old file or
// the complete new one, never half a number. A failure is only reported and the run goes on.
void write_pid_file(int dir, pid_t host) {
  char text[32];
  const int n = snprintf(text, sizeof(text), "%d\n", static_cast<int>(host));
  const std::string tmp = std::string(emu::host::kPidFileName) + ".new";
  const vekar::unique_fd fd(openat(dir, tmp.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok() || write(fd.get(), text, static_cast<size_t>(n)) != n ||
      renameat(dir, tmp.c_str(), dir, emu::host::kPidFileName) != 0) {
    fprintf(stderr, "vekar-emu: cannot write %s: %s\n", emu::host::kPidFileName, strerror(errno));
  }
}

// Returns 0 for a missing, empty or malformed file, so 4242 with a newline gives 4242 and 12x
// gives 0.
long read_pid_file(int dir) {
  const vekar::unique_fd fd(openat(dir, emu::host::kPidFileName, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return 0;
  char text[32] = {};
  if (read(fd.get(), text, sizeof(text) - 1) <= 0) return 0;
  char* end = nullptr;
  const long pid = strtol(text, &end, 10);
  return pid > 0 && (*end == '\n' || *end == '\0') ? pid : 0;
}

// Compares first, so a pid file that names another host stays.
void remove_pid_file(int dir, pid_t host) {
  if (read_pid_file(dir) == static_cast<long>(host)) unlinkat(dir, emu::host::kPidFileName, 0);
}

}  // namespace vekar_emu
