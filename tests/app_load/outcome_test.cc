// What each outcome of the load exchange leaves: the result, the loaded-app
// property, the driver's lock on the app buffer, and nothing else (no
// descriptor, no mapping, no registration).
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <optional>
#include <thread>

#include "app_load_fixture.h"
#include "signals.h"
#include "wait_until.h"
#include "transport/owed_replies.h"

namespace {

using namespace app_load_test;

const Bytes kImage = vekar_test::build_app_image({.label = "outcome"});

// The SP kernel's stand-in: a reply of `size` bytes with this error code and
// a CMAC, or no reply at all.
struct Reply {
  bool none = false;
  size_t size = 20;
  int32_t error_code = 0;
  uint8_t cmac_byte = 0x5A;
};

void attach_sp_kernel(const Reply& reply) {
  emu::attach_sp_app("sp_kernel", [reply](const emu::SpMessage&) -> std::optional<emu::SpMessage> {
    if (reply.none) return std::nullopt;
    emu::SpMessage m;
    m.payload.assign(reply.size, 0);
    Bytes full(20, reply.cmac_byte);
    memcpy(full.data(), &reply.error_code, 4);
    memcpy(m.payload.data(), full.data(), std::min<size_t>(reply.size, 20));
    return m;
  });
}

enum class During { Nothing, Signal, Restart };

struct Row {
  const char* what;
  Reply reply;
  int iar_state;  // 3: the app's records are stored so the pre-load hook passes
  std::function<void()> before;  // fault injection
  During during;
  int result;
  bool loaded;
  bool stays_locked;
};

void on_sigusr2(int) {}

TEST(LoadOutcomes, EveryRowOfTheTable) {
  ASSERT_EQ(vekar_test::install_interrupting_sigusr2(on_sigusr2), 0);
  const Row rows[] = {
      {"4-byte reply", {.size = 4}, 0, nullptr, During::Nothing, 4, false, false},
      {"IAR error -15", {.error_code = -15}, 0, nullptr, During::Nothing, -15, false, true},
      {"other SP code", {.error_code = -3}, 0, nullptr, During::Nothing, -3, false, true},
      {"loaded", {}, 0, nullptr, During::Nothing, 0, true, true},
      {"loaded, IAR on", {}, 3, nullptr, During::Nothing, 0, true, true},
      {"-15 with a zero CMAC, IAR on", {.error_code = -15, .cmac_byte = 0}, 3, nullptr, During::Nothing, -EFAULT,
       false, false},
      {"time-out", {.none = true}, 0, [] { emu::fail_next(VEKAR_IOCTL_GET_MESSAGE, 1, ETIMEDOUT); },
       During::Nothing, -ETIMEDOUT, false, true},
      {"signal", {.none = true}, 0, nullptr, During::Signal, -EINTR, false, true},
      {"SP restart", {.none = true}, 0, nullptr, During::Restart, -ECONNRESET, false, false},
      {"failed receive", {.none = true}, 0, [] { emu::fail_next(VEKAR_IOCTL_GET_MESSAGE, 1, EIO); },
       During::Nothing, -EIO, false, false},
  };
  // The control device and the heap allocator stay open once used.
  vekar_is_sp_subsystem_link_up();
  int32_t fd = -1;
  void* warm = vekar_ion_alloc_ex(4096, &fd, 0);
  ASSERT_NE(warm, nullptr);
  vekar_ion_free_ex(warm, 4096, fd, 0);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string ch = "outcome" + std::to_string(n++);
    ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
    set_iar_state(row.iar_state);
    if (row.iar_state == 3) {
      Bytes hash = sha256(kImage);
      ASSERT_EQ(iar_db_store_image_hash(ch.c_str(), hash.data(), 32, true), 0);
      Bytes cmac(16, 0x5A);
      ASSERT_EQ(iar_db_store_image_cmac(ch.c_str(), cmac.data(), 16), 0);
    }
    attach_sp_kernel(row.reply);
    // A stand-in that never answers leaves the reply a time-out or a signal
    // gave up on owed for good: the next load would first wait for it.
    vekar::forget_all_owed_replies();
    emu::clear_command_log();
    emu::clear_failures();
    if (row.before) row.before();
    const size_t locks_before = emu::dma_locks().size();
    const int fds_before = open_descriptors();

    int result = 1;
    pthread_t loader_id{};
    std::thread loader([&] {
      loader_id = pthread_self();
      result = vekar_load_app_from_buffer(ch.c_str(), ch.c_str(), kImage.data(), kImage.size());
    });
    if (row.during != During::Nothing) {
      ASSERT_TRUE(wait_blocked());
      // A signal that lands after the loader counts as blocked but before
      // it sleeps is handled and then slept through: send it again while the
      // loader is still blocked.
      if (row.during == During::Signal) {
        do {
          pthread_kill(loader_id, SIGUSR2);
        } while (!vekar_test::wait_until([] { return emu::blocked_waiters() == 0; }, std::chrono::milliseconds(200)));
      }
      if (row.during == During::Restart) emu::restart_sp();
    }
    loader.join();

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(vekar_is_app_loaded(ch.c_str()), row.loaded);
    auto sent = load_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(commands_on(VEKAR_IOCTL_LOCK_DMA_BUF, "sp_kernel"), 1u);
    EXPECT_EQ(commands_on(VEKAR_IOCTL_UNLOCK_DMA_BUF, "sp_kernel"), row.stays_locked ? 0u : 1u);
    if (row.during != During::Restart) {
      EXPECT_EQ(emu::dma_locks().size(), locks_before + (row.stays_locked ? 1 : 0));
    }
    EXPECT_FALSE(is_mapped(le64(sent[0].payload, 8))) << "the app buffer's mapping is left";
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_FALSE(emu::is_registered("sp_kernel"));
    EXPECT_TRUE(emu::dma_sync_balanced());
  }
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag,
             "[vekar_load_app_from_buffer] kiv response size [4] does not match expected [20], no cmac");
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[vekar_load_app_from_buffer] Load App error_code from SP [-3].\n");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kLibTag, "[vekar_load_app_from_buffer] Load App [outcome3] completed ok.\n");
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[vekar_load_app_from_buffer] IAR handle post-app load failed: -14");
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag,
             "[vekar_load_app_from_buffer] Load App [outcome6] failed with timeout\abort - DON'T FREE THE BUFFER\n");
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag,
             "[vekar_load_app_from_buffer] Load App [outcome7] failed with timeout\abort - DON'T FREE THE BUFFER\n");
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag,
             "[vekar_load_app_from_buffer] Load App [outcome8] failed, ret [-104]. memory will be released\n");
}

}  // namespace
