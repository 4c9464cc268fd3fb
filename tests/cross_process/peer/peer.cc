// xproc_peer: one process of a cross-process test, run preloaded in a
// sandbox with an emulator host. Each command prints what it saw, one line
// per step, for the test to compare.
//
//   register NAME [WAIT_MS]  register NAME (retrying while it is busy, up to WAIT_MS)
//   hold NAME                register NAME, lock a DMA buffer to it, print "held", wait to be killed
//   interrupt                a signal without SA_RESTART ends a blocked get-message (EINTR), then the
//                            thread's next command is served; one with SA_RESTART does not end a
//                            link-state wait, the SP's restart does
//   sync-across              sync start on a DMA buffer, its end in a forked child, a second end here;
//                            prints "ready PID FD", waits for stdin to close
//   echo HEX                 one exchange with the SP's echo app
//   block                    a thread blocks in get-message; for each line on stdin the main thread
//                            exchanges with the echo app meanwhile; at the end of stdin the process
//                            exits with the thread still blocked
//   host-pid                 the pid of the process serving the sandbox's host socket
//   first-signals ROUNDS     ROUNDS times: a new thread's first command, a get-message with a
//                            time-out, gets one signal (a handler without SA_RESTART) soon after it
//                            began, while the thread may still be connecting to the host; prints
//                            the rounds whose command did not end with EINTR though the signal came
//                            after the thread had left this program's code ("swallowed: N")
//   foreign NAME             every channel command on NAME, which another process has registered:
//                            prints "send: RC", "send modified: RC", "get: RC", "next size: RC",
//                            "unregister: RC" (-errno), in that order
//   fork-register NAME       after a command here, a forked child registers NAME and exits; then
//                            NAME is registered here (retrying up to 10 s: the child's is released)
//   register-restart ROUNDS  ROUNDS times: register a client with a restart callback, ask for an SP
//                            restart at once, wait up to 5 s for the callback; prints the rounds whose
//                            callback did not come exactly once ("missed: N")
//   exchanges N              registers the echo app's channel, then N exchanges with it (send 64
//                            bytes, get the reply: neither blocks), for counting their system calls;
//                            prints "exchanges: N ok"
//   closes-all               for closefrom and close_range: a command on /dev/vekar (which connects
//                            the process to the host), every number from 3 up closed that way, then
//                            the command on /dev/vekar opened again; prints "WAY: RESULT" (-errno)
//   reused-numbers           for each way of freeing a descriptor number (close, dup2, close_range,
//                            closefrom, fclose): a command on a /dev/vekar descriptor numbered 200,
//                            the number freed so and taken by a regular file, then the same command
//                            on the number; prints "WAY: NODE_RESULT then REUSED_RESULT" (-errno;
//                            "the file's" when the reused number answers as the file did before)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ap_side.h"
#include "vekar/vekar_dma.h"
#include "vekar/vekar_transport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kEchoChannel = "sp_echo";

void wait_for_stdin_to_close() {
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

int do_register(const std::string& name, int wait_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
  int rc;
  while ((rc = emu_test::register_channel(name)) == -EBUSY && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the other process's release is on its way
  }
  printf("register %s: %d\n", name.c_str(), rc);
  return 0;
}

int hold(const std::string& name) {
  if (emu_test::register_channel(name) != 0) return 1;
  int32_t fd = -1;
  if (vekar_ion_alloc(4096, &fd) == nullptr || vekar_lock_ion_buffer(name.c_str(), fd) != 0) return 1;
  printf("held\n");
  fflush(stdout);
  for (;;) pause();  // until killed
}

std::atomic<int> g_handled{0};
void on_signal(int) { g_handled.fetch_add(1); }

void install(bool restart) {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = restart ? SA_RESTART : 0;
  sigaction(SIGUSR2, &sa, nullptr);
}

// Signals `thread` every millisecond until `done`, or until `count` signals
// were sent (0: no such limit).
void signal_until(pthread_t thread, const std::atomic<bool>& done, int count) {
  const auto until = Clock::now() + std::chrono::seconds(20);
  for (int sent = 0; !done.load() && (count == 0 || sent < count) && Clock::now() < until; ++sent) {
    pthread_kill(thread, SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int interrupt() {
  // Without SA_RESTART: the blocked get-message fails with EINTR.
  install(false);
  if (emu_test::register_channel("xproc_intr") != 0) return 1;
  std::atomic<bool> done{false};
  int wait_rc = 0;
  bool echoed = false;
  std::thread waiter([&] {
    wait_rc = emu_test::receive("xproc_intr", nullptr, 268, 0);
    done = true;
    // The same thread's next command is served as before.
    int rc = 0;
    echoed = emu_test::exchange(kEchoChannel, {1, 2, 3}, &rc) == std::vector<uint8_t>{1, 2, 3};
  });
  signal_until(waiter.native_handle(), done, 0);
  waiter.join();
  printf("interrupted wait: %d\n", wait_rc);
  printf("next command served: %s\n", echoed ? "yes" : "no");

  // With SA_RESTART: the link-state wait goes on through the signals and
  // ends with the restart.
  install(true);
  done = false;
  int link_rc = -1;
  std::thread link_waiter([&] {
    link_rc = emu_test::wait_link_change();
    done = true;
  });
  signal_until(link_waiter.native_handle(), done, 50);
  const bool ended_early = done.load();
  emu_test::control(0x53F3, nullptr);  // restart the SP
  link_waiter.join();
  printf("restarting wait ended by the signals: %s\n", ended_early ? "yes" : "no");
  printf("restarting wait: %d\n", link_rc);
  return 0;
}

int sync_across() {
  int32_t fd = -1;
  if (vekar_ion_alloc(4096, &fd) == nullptr) return 1;
  int start = vekar_sync_start(fd);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) _exit(vekar_sync_end(fd) == 0 ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  int second_end = vekar_sync_end(fd);
  printf("start %d, end in child %d, second end %d\n", start, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
         second_end);
  printf("ready %d %d\n", static_cast<int>(getpid()), fd);
  fflush(stdout);
  wait_for_stdin_to_close();
  return 0;
}

int echo(const std::string& hex) {
  std::vector<uint8_t> req;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) req.push_back(static_cast<uint8_t>(stoi(hex.substr(i, 2), nullptr, 16)));
  int rc = 0;
  std::vector<uint8_t> reply = emu_test::exchange(kEchoChannel, req, &rc);
  printf("echo: %d %s\n", rc, reply == req ? "same" : "different");
  return 0;
}

// The link-state command on `fd`: its result, or -errno.
int link_state_on(int fd) {
  emu_test::link_state_cmd cmd{100, 0, 0, 0};
  const int rc = ioctl(fd, emu_test::kLinkState, &cmd);
  return rc < 0 ? -errno : rc;
}

// Whether the last SIGUSR2 came while the thread ran this program's own code
// (not the C library's or the emulator's), by the interrupted instruction.
std::atomic<bool> g_signal_in_peer_code{false};
void on_signal_where(int, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  const auto pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  const auto pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  const auto pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__arm__)
  const auto pc = static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#else
  const uintptr_t pc = 0;
#endif
  Dl_info at = {}, own = {};
  g_signal_in_peer_code = pc != 0 && dladdr(reinterpret_cast<void*>(pc), &at) != 0 &&
                          dladdr(reinterpret_cast<void*>(&on_signal_where), &own) != 0 && at.dli_fbase == own.dli_fbase;
}

int first_signals(int rounds) {
  struct sigaction sa = {};
  sa.sa_sigaction = on_signal_where;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;  // no SA_RESTART
  sigaction(SIGUSR2, &sa, nullptr);
  const std::string name = "xfirst";
  if (emu_test::register_channel(name) != 0) return 1;  // this process is connected now
  const int fd = open("/dev/vekar", O_RDWR | O_CLOEXEC);
  // Known to be the node's from here on: the threads' commands on it begin
  // without looking at it again.
  if (link_state_on(fd) < 0) return 1;
  std::vector<uint8_t> block(sizeof(emu_test::message_hdr) + 268);
  emu_test::message_hdr hdr{};
  strncpy(hdr.ch_name, name.c_str(), sizeof(hdr.ch_name) - 1);
  hdr.timeout_ms = 300;
  hdr.buffer_size = 268;
  memcpy(block.data(), &hdr, sizeof(hdr));
  int swallowed = 0;
  unsigned seed = 12345;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<bool> started{false};
    int rc = 0;
    g_signal_in_peer_code = false;
    std::thread waiter([&] {
      started = true;
      rc = ioctl(fd, emu_test::kGetMessage, block.data()) < 0 ? -errno : 0;
    });
    while (!started.load()) {
    }
    // Past the few instructions to the command (a signal before it is the
    // thread's, not the command's), and most often within the thread's
    // connecting to the host.
    std::this_thread::sleep_for(std::chrono::microseconds(50 + rand_r(&seed) % 400));
    pthread_kill(waiter.native_handle(), SIGUSR2);
    waiter.join();
    if (rc == -EINTR) continue;
    // A signal handled before the thread reached its command (it waited
    // for a processor meanwhile) was the thread's, not the command's.
    if (!g_signal_in_peer_code.load()) ++swallowed;
  }
  close(fd);
  printf("swallowed: %d\n", swallowed);
  return 0;
}

// Commands on a channel another process holds. Should the driver serve them,
// none blocks for long: the get has a short time-out, and the echo app's
// reply to the sends is what the next-request-size would report.
int foreign(const std::string& name) {
  printf("send: %d\n", emu_test::send(name, {1, 2, 3}));
  struct {
    emu_test::message_hdr hdr;
    struct {
      int32_t fd;
      uint32_t offset;
    } table[4];
    uint8_t payload[4];
  } modified = {};
  strncpy(modified.hdr.ch_name, name.c_str(), sizeof(modified.hdr.ch_name) - 1);
  modified.hdr.timeout_ms = 1000;
  modified.hdr.buffer_size = sizeof(modified.payload);
  for (auto& entry : modified.table) entry.fd = -1;
  static_assert(sizeof(modified) == 72 + 4);
  printf("send modified: %d\n", emu_test::control(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE, &modified));
  printf("get: %d\n", emu_test::receive(name, nullptr, 268, 100));
  printf("next size: %d\n", emu_test::next_request_size(name));
  printf("unregister: %d\n", emu_test::unregister_channel(name));
  return 0;
}

// The child is a process of its own for the driver: its registration is its
// own, not this process's, and is released when it exits.
int fork_register(const std::string& name) {
  int rc = 0;
  emu_test::exchange(kEchoChannel, {1}, &rc);  // this process's connections exist now
  pid_t child = fork();
  if (child == 0) _exit(emu_test::register_channel(name) == 0 ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  printf("child registered: %s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "yes" : "no");
  return do_register(name, 10000);
}

int block() {
  if (emu_test::register_channel("xblock") != 0) return 1;
  std::thread([] { emu_test::receive("xblock", nullptr, 268, 0); }).detach();
  std::string line;
  char c;
  while (read(0, &c, 1) == 1) {
    if (c != '\n') continue;
    int rc = 0;
    bool same = emu_test::exchange(kEchoChannel, {9}, &rc) == std::vector<uint8_t>{9};
    printf("echo while blocked: %d %s\n", rc, same ? "same" : "different");
  }
  _exit(0);  // the blocked thread with it
}

int host_pid() {
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, "/dev/.vekar-emu/host.sock", sizeof(addr.sun_path) - 1);
  struct ucred cred = {};
  socklen_t len = sizeof(cred);
  if (connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return 1;
  }
  printf("%d\n", static_cast<int>(cred.pid));
  close(sock);
  return 0;
}

std::atomic<int> g_restart_calls{0};
void count_restart() { ++g_restart_calls; }

int register_restart(int rounds) {
  int missed = 0;
  for (int round = 0; round < rounds; ++round) {
    const int before = g_restart_calls.load();
    vekar_client_info info{kEchoChannel, count_restart};
    vekar_client* client = vekar_register_client(&info);
    if (client == nullptr) {
      printf("round %d: registration failed\n", round);
      return 1;
    }
    vekar_restart_sp_subsystem();
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (g_restart_calls.load() == before && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Once the unregistration has returned the callback neither runs nor
    // will be called: the count is final.
    vekar_unregister_client(client);
    if (g_restart_calls.load() != before + 1) ++missed;
    const auto up_until = Clock::now() + std::chrono::seconds(5);
    while (!vekar_is_sp_subsystem_link_up() && Clock::now() < up_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  printf("missed: %d\n", missed);
  return 0;
}

int exchanges(int n) {
  if (emu_test::register_channel(kEchoChannel) != 0) return 1;
  const std::vector<uint8_t> request(64, 0x42);
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    if (emu_test::send(kEchoChannel, request) == 0 && emu_test::receive(kEchoChannel, nullptr) == 64) ++ok;
  }
  printf("exchanges: %d ok\n", ok);
  return ok == n ? 0 : 1;
}


// A program that closes every number it does not know of keeps its device.
int closes_all() {
  for (const bool range : {false, true}) {
    const int before = open("/dev/vekar", O_RDWR | O_CLOEXEC);
    if (link_state_on(before) != 0) return 1;
    if (range) {
      close_range(3, ~0u, 0);
    } else {
      closefrom(3);
    }
    if (fcntl(before, F_GETFD) != -1) return 1;  // closed
    const int fd = open("/dev/vekar", O_RDWR | O_CLOEXEC);
    printf("%s: %d\n", range ? "close_range" : "closefrom", link_state_on(fd));
    close(fd);
  }
  return 0;
}

int reused_numbers() {
  // At a number above the process's own, so that a closefrom of it frees the
  // node's number alone.
  constexpr int kNumber = 200;
  const char* kWays[] = {"close", "dup2", "close_range", "closefrom", "fclose"};
  for (int way = 0; way < 5; ++way) {
    const int opened = open("/dev/vekar", O_RDWR | O_CLOEXEC);
    const int node = fcntl(opened, F_DUPFD_CLOEXEC, kNumber);
    close(opened);
    if (node != kNumber) return 1;
    FILE* stream = way == 4 ? fdopen(node, "r") : nullptr;
    const int on_node = link_state_on(node);
    const int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    // The kernel's answer on a regular file (ENOTTY; ENOSYS under qemu-user).
    const int on_file = link_state_on(file);
    switch (way) {
      case 0: close(node); break;
      case 1: dup2(file, node); break;
      case 2: close_range(kNumber, kNumber, 0); break;
      case 3: closefrom(kNumber); break;
      case 4: fclose(stream); break;
    }
    if (way != 1 && fcntl(file, F_DUPFD_CLOEXEC, kNumber) != kNumber) return 1;  // the file takes the number
    close(file);
    const int reused = link_state_on(node);
    const std::string then = reused == on_file ? "the file's" : std::to_string(reused);
    printf("%s: %d then %s\n", kWays[way], on_node, then.c_str());
    close(node);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "register" && argc >= 3) return do_register(argv[2], argc > 3 ? atoi(argv[3]) : 0);
  if (cmd == "hold" && argc == 3) return hold(argv[2]);
  if (cmd == "interrupt") return interrupt();
  if (cmd == "sync-across") return sync_across();
  if (cmd == "echo" && argc == 3) return echo(argv[2]);
  if (cmd == "host-pid") return host_pid();
  if (cmd == "foreign" && argc == 3) return foreign(argv[2]);
  if (cmd == "first-signals" && argc == 3) return first_signals(atoi(argv[2]));
  if (cmd == "block") return block();
  if (cmd == "fork-register" && argc == 3) return fork_register(argv[2]);
  if (cmd == "register-restart" && argc == 3) return register_restart(atoi(argv[2]));
  if (cmd == "exchanges" && argc == 3) return exchanges(atoi(argv[2]));
  if (cmd == "closes-all") return closes_all();
  if (cmd == "reused-numbers") return reused_numbers();
  fprintf(stderr, "usage: xproc_peer register NAME [WAIT_MS] | hold NAME | interrupt | sync-across | echo HEX | fork-register NAME | host-pid | foreign NAME | first-signals ROUNDS | block | register-restart ROUNDS | exchanges N | closes-all | reused-numbers\n");
  return 2;
}
