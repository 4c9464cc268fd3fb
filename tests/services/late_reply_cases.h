// Exchanges after one that gave up on its reply: a table of the library's
// own exchanges (system service, IAR, app load, SP reset), each preceded on
// its channel by an exchange whose reply the SP sends late. The late reply
// arrives while the next exchange runs, as a slow SP's would; the next
// exchange must still get its own reply.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "emu/control.h"
#include "iar/iar_protocol.h"
#include "image_builder.h"
#include "log_matchers.h"
#include "transport/driver.h"
#include "vekar.h"
#include "wait_until.h"

namespace late_replies {

// How the first exchange gives up on its reply.
enum class GiveUp {
  InjectedTimeOut,  // its receive fails with ETIMEDOUT at once; the reply comes 300 ms later
  Signal,           // a signal interrupts its receive; the reply comes 500 ms after the request
  TimeOut,          // the reply comes 300 ms after the exchange's own time-out: later than the
                    // next exchange waits for it (the time-out from its request's send), so that
                    // exchange takes it, finds its own reply behind it and fails
};

struct Case {
  const char* name;
  const char* channel;  // where the reply comes late
  uint32_t timeout_ms;  // the first exchange's time-out
  int late_size;        // the size of the late reply
  void (*setup)();      // makes the two exchanges' replies differ
  int (*first)();       // the exchange that gives up
  int timed_out;        // its result after a time-out
  int interrupted;      // its result after a signal
  int stale;            // its result when it finds the channel behind (a reply later than its wait)
  void (*next)();       // the next exchange on the channel, checking it got its own reply
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(GiveUp how, std::ostream* os) {
  *os << (how == GiveUp::Signal ? "signal" : how == GiveUp::TimeOut ? "time-out" : "injected time-out");
}

inline const vekar_test::Bytes& app_image() {
  static const vekar_test::Bytes image = vekar_test::build_app_image({.label = "late"});
  return image;
}

inline uint32_t status_word0(const vekar_sp_health_status& st) {
  uint32_t w;
  memcpy(&w, st.data, 4);
  return w;
}

inline int health_check_1() {
  vekar_sp_health_status st;
  return vekar_check_sp_health(1, &st);
}
inline void health_check_2() {
  vekar_sp_health_status st{};
  ASSERT_EQ(vekar_check_sp_health(2, &st), 0);
  EXPECT_EQ(status_word0(st), 2u);  // the status of check 2, not of check 1
}

inline void set_writable_sysparam() { ASSERT_EQ(emu::set_sp_sysparam(emu::kSysparamWritableFirst, 0xC0FFEE), 0); }
inline int read_firmware_version() {
  uint32_t value = 0;
  return vekar_sp_sysparam_read_ext(emu::kSysparamFirmwareVersion, 0, 0, &value, nullptr);
}
inline void read_writable_sysparam() {
  uint32_t value = 0;
  ASSERT_EQ(vekar_sp_sysparam_read_ext(emu::kSysparamWritableFirst, 0, 0, &value, nullptr), 0);
  EXPECT_EQ(value, 0xC0FFEEu);  // not the firmware version
}

inline void refuse_first_status() {
  ASSERT_EQ(emu::set_sp_iar_state(3), 0);
  emu::ReplyOverride refuse;
  refuse.word0 = 0xBAD0BAD0;
  emu::override_next_iar_replies(emu::kIarCmdGetStatus, 1, refuse);
}
inline int get_status(uint32_t* status) {
  const uint32_t cmd = vekar::IAR_CMD_GET_STATUS;
  return vekar::iar_send_cmd("GET_STATUS", &cmd, 4, status, nullptr);
}
inline int first_get_status() {
  uint32_t status = 0;
  return get_status(&status);
}
inline void next_get_status() {
  uint32_t status = 0;
  ASSERT_EQ(get_status(&status), 4);
  EXPECT_EQ(status, 3u << 16 | emu::kIarStatusSuccess);  // not the refusal of the first
}

// The SP refuses the first load (the app is loaded already) and loads the
// second.
inline void first_app_loaded() { emu::mark_app_loaded("lateapp1"); }
inline int load_first_app() {
  return vekar_load_app_from_buffer("lateapp1", "lateapp1", app_image().data(), app_image().size());
}
inline void load_second_app() {
  EXPECT_EQ(vekar_load_app_from_buffer("lateapp2", "lateapp2", app_image().data(), app_image().size()), 0);
  EXPECT_TRUE(vekar_is_app_loaded("lateapp2"));
}

// The reset's own receive (room for its 4-byte reply) takes its own reply,
// not the load's 20-byte one.
inline void reset_sp() {
  emu::clear_command_log();
  EXPECT_EQ(vekar_reset_sp_subsystem(), 0);
  int own = 0;
  for (const auto& r : emu::command_log(VEKAR_IOCTL_GET_MESSAGE)) {
    if (r.ch_name != "sp_kernel" || r.buffer_size != 4) continue;
    ++own;
    EXPECT_EQ(r.result, 4);
  }
  EXPECT_EQ(own, 1);
}

inline const Case kCases[] = {
    {"health_check", "cryptoapp", VEKAR_SP_CMD_TIMEOUT_MS, 64, nullptr, health_check_1, -ETIMEDOUT, -EINTR,
     -ESTALE, health_check_2},
    {"sysparam_read", "cryptoapp", VEKAR_SP_CMD_TIMEOUT_MS, 8, set_writable_sysparam, read_firmware_version,
     -ETIMEDOUT, -EINTR, -ESTALE, read_writable_sysparam},
    {"iar_command", "sp_nvm", vekar::IAR_CMD_TIMEOUT_MS, 4, refuse_first_status, first_get_status, -EFAULT, -EFAULT,
     -EFAULT, next_get_status},
    {"app_load", "sp_kernel", VEKAR_LOAD_APP_TIMEOUT_MS, 20, first_app_loaded, load_first_app, -ETIMEDOUT, -EINTR,
     -ESTALE, load_second_app},
    {"sp_reset", "sp_kernel", VEKAR_LOAD_APP_TIMEOUT_MS, 20, first_app_loaded, load_first_app, -ETIMEDOUT, -EINTR,
     -ESTALE, reset_sp},
};

inline void on_signal(int) {}

// Runs the first exchange on a thread and interrupts its receive: signals
// it until it returns, once it blocks in a driver wait other than the
// notification thread's.
inline int interrupted(int (*exchange)()) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART: the wait fails with EINTR
  std::atomic<bool> done{false};
  int result = 0;
  std::thread worker([&] {
    result = exchange();
    done = true;
  });
  const pthread_t id = worker.native_handle();
  vekar_test::wait_until([&] { return done || emu::blocked_waiters() > emu::link_state_waiters(); });
  while (!done) {
    pthread_kill(id, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  return result;
}

inline void run(const Case& c, GiveUp how) {
  using std::chrono::milliseconds;
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  if (c.setup != nullptr) c.setup();
  int result = 0;
  switch (how) {
    case GiveUp::InjectedTimeOut:
      emu::delay_next_replies(c.channel, 1, milliseconds(300));
      emu::fail_next(VEKAR_IOCTL_GET_MESSAGE, 1, ETIMEDOUT);
      result = c.first();
      EXPECT_EQ(result, c.timed_out);
      break;
    case GiveUp::Signal:
      emu::delay_next_replies(c.channel, 1, milliseconds(500));
      result = interrupted(c.first);
      EXPECT_EQ(result, c.interrupted);
      break;
    case GiveUp::TimeOut:
      emu::delay_next_replies(c.channel, 1, milliseconds(c.timeout_ms + 300));
      result = c.first();
      EXPECT_EQ(result, c.timed_out);
      EXPECT_EQ(c.first(), c.stale);  // it took the late reply, with its own behind it
      c.next();
      EXPECT_LOG(ANDROID_LOG_ERROR, "vekarlib",
                 "[check_in_step] Channel was behind, reply not trusted: ch_name[" + std::string(c.channel) +
                     "], messages dropped[1]\n");
      return;
  }
  c.next();
  const std::string discarded = "[discard_owed_replies] Late reply discarded: ch_name[" + std::string(c.channel) +
                                "], size[" + std::to_string(c.late_size) + "], still owed[0]\n";
  EXPECT_LOG(ANDROID_LOG_DEBUG, "vekarlib", discarded);
}

}  // namespace late_replies
