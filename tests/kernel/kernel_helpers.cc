/*
 * Builds the driver's command records, issues them with ioctl and folds each failure into -errno,
 * so a case compares a single int. Sends and gets use one block, a header with the payload room
 * behind it, and a reply is read back from that same block. The commands keep no state here
 * between calls; interrupt_after leaves its SIGUSR1 handler installed for the process.
 */
#include "kernel_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "records.h"

namespace kt {

using namespace vekar_check;

bool nodes_present() {
  struct stat st;
  return stat("/dev/vekar", &st) == 0;
}

std::string name(const char* what) {
  // The cut takes the end, where the pid is: with a 7-digit pid, `what` may have 20 characters
  // before digits are lost.
  std::string n = std::string("kt_") + what + "_" + std::to_string(getpid());
  return n.substr(0, VEKAR_CH_NAME_SIZE - 1);
}

int open_control() {
  const int fd = open("/dev/vekar", O_RDWR);
  return fd >= 0 ? fd : -errno;
}

namespace {

int issue(int fd, uint32_t code, void* arg) {
  // Results above 0 pass through, since get-message returns a size.
  const int rc = ioctl(fd, code, arg);
  return rc >= 0 ? rc : -errno;
}

name_cmd name_record(const std::string& n) {
  name_cmd c = {};
  strncpy(c.ch_name, n.c_str(), sizeof(c.ch_name) - 1);
  return c;
}

std::vector<uint8_t> message_block(const std::string& n, uint32_t size, uint32_t timeout_ms) {
  std::vector<uint8_t> block(sizeof(message_cmd) + size);
  message_cmd hdr = {};
  strncpy(hdr.ch_name, n.c_str(), sizeof(hdr.ch_name) - 1);
  hdr.timeout_ms = timeout_ms;
  hdr.buffer_size = size;
  memcpy(block.data(), &hdr, sizeof(hdr));
  return block;
}

// It does nothing but must exist: SIGUSR1 would otherwise end the process, and an ignored signal
// interrupts no call.
void on_signal(int) {}

}  // namespace

int do_register(int fd, const std::string& n) {
  name_cmd c = name_record(n);
  return issue(fd, kRegister, &c);
}

int do_unregister(int fd, const std::string& n) {
  name_cmd c = name_record(n);
  return issue(fd, kUnregister, &c);
}

int do_send(int fd, const std::string& n, const std::vector<uint8_t>& payload, uint32_t timeout_ms) {
  std::vector<uint8_t> block = message_block(n, static_cast<uint32_t>(payload.size()), timeout_ms);
  memcpy(block.data() + sizeof(message_cmd), payload.data(), payload.size());
  return issue(fd, kSendMessage, block.data());
}

int do_get(int fd, const std::string& n, uint32_t room, uint32_t timeout_ms, std::vector<uint8_t>* out) {
  std::vector<uint8_t> block = message_block(n, room, timeout_ms);
  const int rc = issue(fd, kGetMessage, block.data());
  if (out != nullptr) {
    out->clear();
    // A size above the room would read past the block, so *out then stays empty, as on an error.
    if (rc > 0 && static_cast<uint32_t>(rc) <= room) {
      out->assign(block.begin() + sizeof(message_cmd), block.begin() + sizeof(message_cmd) + rc);
    }
  }
  return rc;
}

int do_link_state(int fd, bool wait, int* state) {
  link_state_cmd c = {};
  c.event_id = VEKAR_LINK_STATE_EVENT_ID;
  c.wait = wait ? 1 : 0;
  const int rc = issue(fd, kLinkState, &c);
  // On failure the caller's value is left as it was.
  if (rc == 0 && state != nullptr) *state = c.cmd_ret;
  return rc;
}

Interrupted interrupt_after(const std::function<int()>& command, std::chrono::milliseconds delay) {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;  // no SA_RESTART
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Interrupted out;
  std::chrono::steady_clock::time_point ended;
  std::thread t([&] {
    // Run without the mutex, so that the waiter can take it and time out.
    const int rc = command();
    std::lock_guard<std::mutex> lock(mu);
    out.result = rc;
    ended = std::chrono::steady_clock::now();
    done = true;
    cv.notify_all();
  });
  // The delay must let the command block first; a signal handled earlier interrupts nothing.
  std::this_thread::sleep_for(delay);
  const auto sent = std::chrono::steady_clock::now();
  pthread_kill(t.native_handle(), SIGUSR1);
  std::unique_lock<std::mutex> lock(mu);
  if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
    lock.unlock();
    t.detach();  // the process ends with the case
    out.result = -ETIME;
    return out;
  }
  lock.unlock();
  t.join();
  // Negative when the command ended before the signal was sent.
  out.after_signal = std::chrono::duration_cast<std::chrono::milliseconds>(ended - sent);
  return out;
}

dev_t rdev_of(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISCHR(st.st_mode) ? st.st_rdev : 0;
}

}  // namespace kt
