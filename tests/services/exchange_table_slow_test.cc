// Interrupted and timed-out exchanges over every exchange the library makes
// on its own channels and over a caller's client: a first exchange whose
// reply the SP sends 0.5 to 2 time-outs after its request, interrupted by a
// signal at a random point (or not at all, when the point comes after its
// end), then exchanges on the same channel whose replies differ from each
// other's and from the first's. No exchange may return success with another
// exchange's reply, and the channel must be back in step (every exchange its
// own reply) after at most two failed ones.
//
// The library's time-outs are divided by 30 (300 ms for a service command) so
// that a round takes well under a second.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "emu/control.h"
#include "late_reply_cases.h"
#include "transport/exchange_test_access.h"
#include "transport/owed_replies.h"
#include "vekar.h"

namespace {

using namespace std::chrono;
using late_replies::status_word0;

constexpr uint32_t kDivisor = 30;

enum class Outcome { Own, Foreign, Failed };

struct Row {
  const char* name;
  const char* channel;
  uint32_t timeout_ms;  // the first exchange's (divided) time-out
  void (*setup)();
  int (*first)();
  Outcome (*probe)(int k);  // the k-th exchange after the first
};

// Check 0 first, then checks 1 to 4: each one's status is its number.
int health_first() {
  vekar_sp_health_status st;
  return vekar_check_sp_health(0, &st);
}
Outcome health_probe(int k) {
  vekar_sp_health_status st{};
  if (vekar_check_sp_health(static_cast<uint32_t>(k), &st) != 0) return Outcome::Failed;
  return status_word0(st) == static_cast<uint32_t>(k) ? Outcome::Own : Outcome::Foreign;
}

Outcome sysparam_probe(int k) {
  const uint32_t want = 0xC0FFEE00u + static_cast<uint32_t>(k);
  EXPECT_EQ(emu::set_sp_sysparam(emu::kSysparamWritableFirst, want), 0);
  uint32_t value = 0;
  if (vekar_sp_sysparam_read_ext(emu::kSysparamWritableFirst, 0, 0, &value, nullptr) != 0) return Outcome::Failed;
  return value == want ? Outcome::Own : Outcome::Foreign;
}

Outcome iar_probe(int) {
  uint32_t status = 0;
  if (late_replies::get_status(&status) != 4) return Outcome::Failed;
  return status == (3u << 16 | emu::kIarStatusSuccess) ? Outcome::Own : Outcome::Foreign;
}

// Loads: the first one is refused (its app is loaded already), each probe
// loads a new app. A probe that reports anything the SP said other than its
// own success (0) took the first one's reply.
std::atomic<int> g_app_serial{0};
Outcome load_probe(int) {
  const std::string name = "tbl" + std::to_string(g_app_serial.fetch_add(1));
  const auto& image = late_replies::app_image();
  const int rc = vekar_load_app_from_buffer(name.c_str(), name.c_str(), image.data(), image.size());
  if (rc == 0) return Outcome::Own;
  if (rc == -ESTALE || rc == -ETIMEDOUT || rc == -EINTR) return Outcome::Failed;
  return Outcome::Foreign;
}

// The reset's result does not depend on its reply, so only its receive can
// show whose reply it took; the next load then runs on a fresh boot.
Outcome reset_then_load_probe(int k) {
  if (k != 1) return load_probe(k);
  emu::clear_command_log();
  EXPECT_EQ(vekar_reset_sp_subsystem(), 0);
  EXPECT_TRUE(emu::wait_booted(seconds(5)));
  Outcome outcome = Outcome::Failed;
  for (const auto& r : emu::command_log(VEKAR_IOCTL_GET_MESSAGE)) {
    if (r.ch_name != "sp_kernel" || r.buffer_size != 4) continue;
    outcome = r.result == 4 ? Outcome::Own : Outcome::Failed;  // 20: the load's reply, dropped
  }
  return outcome;
}

// A caller's client on "sp_echo", with the documented call before each
// exchange.
vekar_client* g_echo = nullptr;
constexpr uint32_t kEchoTimeoutMs = 100;
int echo_first() {
  const uint8_t req = 200;
  uint8_t resp[4];
  return vekar_client_send_message_sync(g_echo, &req, 1, resp, sizeof(resp), kEchoTimeoutMs);
}
Outcome echo_probe(int k) {
  EXPECT_GE(vekar_client_discard_stale_replies(g_echo, kEchoTimeoutMs), 0);
  const uint8_t req = static_cast<uint8_t>(k);
  uint8_t resp[4] = {};
  if (vekar_client_send_message_sync(g_echo, &req, 1, resp, sizeof(resp), kEchoTimeoutMs) != 1) {
    return Outcome::Failed;
  }
  return resp[0] == req ? Outcome::Own : Outcome::Foreign;
}

const Row kRows[] = {
    {"health_check", "cryptoapp", VEKAR_SP_CMD_TIMEOUT_MS / kDivisor, nullptr, health_first, health_probe},
    {"sysparam_read", "cryptoapp", VEKAR_SP_CMD_TIMEOUT_MS / kDivisor, nullptr, late_replies::read_firmware_version,
     sysparam_probe},
    {"iar_command", "sp_nvm", vekar::IAR_CMD_TIMEOUT_MS / kDivisor, late_replies::refuse_first_status,
     late_replies::first_get_status, iar_probe},
    {"app_load", "sp_kernel", VEKAR_LOAD_APP_TIMEOUT_MS / kDivisor, late_replies::first_app_loaded,
     late_replies::load_first_app, load_probe},
    {"sp_reset", "sp_kernel", VEKAR_LOAD_APP_TIMEOUT_MS / kDivisor, late_replies::first_app_loaded,
     late_replies::load_first_app, reset_then_load_probe},
    {"caller_client", "sp_echo", kEchoTimeoutMs, nullptr, echo_first, echo_probe},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

void on_signal(int) {}

// Runs `first` on a thread, signals it from `signal_after` on until it ends.
void run_first(int (*first)(), microseconds signal_after) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    first();
    done = true;
  });
  const auto start = steady_clock::now();
  while (!done && steady_clock::now() - start < signal_after) std::this_thread::sleep_for(microseconds(200));
  while (!done) {
    pthread_kill(worker.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(milliseconds(2));
  }
  worker.join();
}

class ExchangeTable : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART
    vekar::exchange_test_access::set_own_timeout_divisor(kDivisor);
    vekar_client_info info{"sp_echo", nullptr};
    g_echo = vekar_register_client(&info);
    ASSERT_NE(g_echo, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(vekar_unregister_client(g_echo), 0);
    vekar::exchange_test_access::set_own_timeout_divisor(1);
  }
};

TEST_P(ExchangeTable, NoExchangeSucceedsWithAnotherExchangesReply) {
  const Row& row = GetParam();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const double factors[] = {0.5, 0.8, 1.1, 1.4, 1.7, 2.0};
  int rounds = 0, failed_total = 0, first_sent = 0;
  for (double factor : factors) {
    for (int rep = 0; rep < 2; ++rep) {
      SCOPED_TRACE("late by " + std::to_string(factor) + " time-outs, round " + std::to_string(rep));
      ASSERT_TRUE(emu::wait_booted(seconds(5)));
      if (row.setup != nullptr) row.setup();
      const auto late = milliseconds(static_cast<int64_t>(row.timeout_ms * factor));
      emu::delay_next_replies(row.channel, 1, late);
      // A signal somewhere between the start and a little after the time-out.
      std::uniform_int_distribution<int64_t> point(0, row.timeout_ms * 1300);
      emu::clear_command_log();
      const auto sent = steady_clock::now();
      run_first(row.first, microseconds(point(rng)));
      int requests = 0;
      for (const auto& r : emu::command_log()) {
        const bool send = r.code == VEKAR_IOCTL_SEND_MESSAGE || r.code == VEKAR_IOCTL_SEND_MODIFIED_MESSAGE;
        if (send && r.ch_name == row.channel && r.result >= 0) ++requests;
      }
      if (requests == 0) continue;  // the signal came before the request: nothing is late
      ++first_sent;
      bool in_step = false;
      int failed = 0;
      for (int k = 1; k <= 4; ++k) {
        const Outcome outcome = row.probe(k);
        EXPECT_NE(outcome, Outcome::Foreign) << "exchange " << k << " after the first";
        if (outcome == Outcome::Own) {
          in_step = true;
        } else {
          EXPECT_FALSE(in_step) << "exchange " << k << " failed after the channel was in step";
          ++failed;
        }
      }
      EXPECT_LE(failed, 2);
      if (failed > 1) printf("%s: %d failed, late by %.1f\n", row.name, failed, factor);
      failed_total += failed;
      ++rounds;
      // The late reply has come by now; the next round starts clean.
      emu::clear_reply_overrides();
      std::this_thread::sleep_until(sent + late + milliseconds(20));
    }
  }
  EXPECT_GE(first_sent, 8);  // most rounds' first exchange sent its request
  printf("%s: %d rounds, %d exchanges failed, none took another's reply\n", row.name, rounds, failed_total);
}

INSTANTIATE_TEST_SUITE_P(EveryExchange, ExchangeTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
