// A client exchange allocates nothing of its own: its command blocks live on
// the caller's stack. Counted at the C library's allocator, which this test
// binary takes over (the sanitizer builds keep theirs: the test is skipped
// there), against the same number of raw driver exchanges, whose only
// allocations are the emulated driver's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "transport/driver.h"
#include "vekar.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEKAR_COUNTS_ALLOCATIONS 0
#else
#define VEKAR_COUNTS_ALLOCATIONS 1
#endif

namespace {
std::atomic<unsigned long> g_allocations{0};
}  // namespace

#if VEKAR_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t count, size_t n);
void* __libc_realloc(void* p, size_t n);

void* malloc(size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t count, size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, n);
}
void* realloc(void* p, size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace {

TEST(ExchangeAllocations, AnExchangeAllocatesNoMoreThanTheDriverDoes) {
  if (!VEKAR_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the sanitizer keeps the allocator";
  constexpr int kExchanges = 200;
  vekar_client_info info{"sp_echo", nullptr};
  vekar_client* client = vekar_register_client(&info);
  ASSERT_NE(client, nullptr);
  const int fd = open("/dev/vekar", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint8_t req[64], resp[VEKAR_MAX_MSG_SIZE];
  memset(req, 0x5a, sizeof(req));
  std::vector<uint8_t> send_block(sizeof(vekar::vekar_message_cmd) + sizeof(req));
  std::vector<uint8_t> get_block(sizeof(vekar::vekar_message_cmd) + VEKAR_MAX_MSG_SIZE);
  auto raw_exchange = [&] {
    auto* s = reinterpret_cast<vekar::vekar_message_cmd*>(send_block.data());
    auto* g = reinterpret_cast<vekar::vekar_message_cmd*>(get_block.data());
    memset(send_block.data(), 0, send_block.size());
    memset(get_block.data(), 0, get_block.size());
    strcpy(s->ch_name, "sp_echo");
    strcpy(g->ch_name, "sp_echo");
    s->timeout_ms = g->timeout_ms = 1000;
    s->buffer_size = sizeof(req);
    g->buffer_size = VEKAR_MAX_MSG_SIZE;
    memcpy(send_block.data() + sizeof(*s), req, sizeof(req));
    return ioctl(fd, VEKAR_IOCTL_SEND_MESSAGE, send_block.data()) >= 0 &&
           ioctl(fd, VEKAR_IOCTL_GET_MESSAGE, get_block.data()) == static_cast<int>(sizeof(req));
  };
  auto library_exchange = [&] {
    return vekar_client_send_message_sync(client, req, sizeof(req), resp, sizeof(resp), 1000) ==
           static_cast<int>(sizeof(req));
  };
  // The first exchanges set up what lasts (the open descriptor, the guard's
  // slot, the driver's queues).
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(library_exchange() && raw_exchange());
  unsigned long start = g_allocations.load();
  for (int i = 0; i < kExchanges; ++i) ASSERT_TRUE(library_exchange());
  const unsigned long library = g_allocations.load() - start;
  start = g_allocations.load();
  for (int i = 0; i < kExchanges; ++i) ASSERT_TRUE(raw_exchange());
  const unsigned long raw = g_allocations.load() - start;
  // One block per exchange would be kExchanges more; the driver's own vary
  // a little (its queues and command log grow in steps).
  EXPECT_GT(raw, 0u);
  EXPECT_LT(library, raw + kExchanges / 10) << "library " << library << ", raw driver " << raw;
  close(fd);
  EXPECT_EQ(vekar_unregister_client(client), 0);
}

}  // namespace
