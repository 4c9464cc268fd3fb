// Modified messages (with a DMA-buffer table) and DMA-buffer locks: what
// reaches the driver, what the SP side sees of the buffers, and the refusals.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "emu/control.h"
#include "log_matchers.h"
#include "transport/driver.h"
#include "transport/modified_messages.h"
#include "vekar.h"
#include "vekar/vekar_driver.h"

namespace {

using namespace std::chrono;
using vekar_test::HasLog;
constexpr const char* kTag = "vekarlib";
constexpr const char* kApp = "sp_dma_app";
constexpr const char* kServer = "ap_dma_server";

// A shared buffer of subsystem 0, released at the end of the test.
struct Buffer {
  // The allocation returns the address and writes the descriptor through its second argument. The
  // default of -1 is set before this body runs, so it does not overwrite that descriptor.
  explicit Buffer(uint32_t size, uint32_t subsys = 0) : size(size) { addr = static_cast<uint8_t*>(vekar_ion_alloc_ex(size, &fd, subsys)); }
  // A descriptor below 0 means there is nothing to free, either because the allocation gave none
  // or because release() has already run.
  ~Buffer() {
    if (fd >= 0) vekar_ion_free_ex(addr, static_cast<int32_t>(size), fd, addr == nullptr ? 1 : 0);
  }
  // Frees the buffer before the end of the scope. Setting fd to -1 afterwards keeps the destructor
  // from freeing it again. addr is left as it was, so it must not be used after this call.
  void release() {
    vekar_ion_free_ex(addr, static_cast<int32_t>(size), fd, addr == nullptr ? 1 : 0);
    fd = -1;
  }
  uint32_t size;
  int32_t fd = -1;
  uint8_t* addr = nullptr;
};

// Entries 1 to 3 are filled with descriptor -1 and offset 0, the form of an empty entry. Zeroed
// entries would name descriptor 0 instead.
vekar_dma_info_table table_with(int32_t fd, uint32_t offset) {
  vekar_dma_info_table t;
  t.info[0] = {fd, offset};
  for (int i = 1; i < 4; ++i) t.info[i] = {-1, 0};
  return t;
}

// The SP app answers with the first `n` bytes of the buffer that entry 0 of
// the request's table names, as the SP side sees them, after the entry's
// descriptor and offset.
void attach_buffer_reader(size_t n) {
  // n is captured by value because the handler is called long after this function has returned.
  emu::attach_sp_app(kApp, [n](const emu::SpMessage& req) {
    emu::SpMessage reply;
    // Without a table, or with an empty entry 0, the answer is the single byte 0xEE. Tests that
    // send no buffer rely on that size of 1.
    if (!req.has_dma_table || !req.dma_table[0].memory) {
      reply.payload = {0xEE};
      return std::optional<emu::SpMessage>(reply);
    }
    const emu::DmaRef& ref = req.dma_table[0];
    // The reply holds the descriptor in bytes 0 to 3, the offset in bytes 4 to 7 and then n bytes
    // of the buffer. With n = 5 that makes 13 bytes.
    reply.payload.resize(8);
    memcpy(reply.payload.data(), &ref.fd, 4);
    memcpy(reply.payload.data() + 4, &ref.offset, 4);
    // The bytes come from the start of the memory. The entry's offset is reported but not applied,
    // as it is a position in the request and not in the buffer.
    reply.payload.insert(reply.payload.end(), ref.memory->data, ref.memory->data + n);
    return std::optional<emu::SpMessage>(reply);
  });
}

// The app is attached before the client registers with it. The command log is cleared last, so a
// test starts without the registration's commands in it.
class ModifiedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    attach_buffer_reader(5);
    vekar_client_info info{kApp, nullptr};
    client_ = vekar_register_client(&info);
    ASSERT_NE(client_, nullptr);
    emu::clear_command_log();
  }
  void TearDown() override {
    if (client_ != nullptr) {
      EXPECT_EQ(vekar_unregister_client(client_), 0);
    }
  }
  vekar_client* client_ = nullptr;
};

TEST_F(ModifiedClient, SpSideReadsTheBufferAndThePlainResponseComesBack) {
  Buffer buf(4096);
  ASSERT_NE(buf.addr, nullptr);
  // Writes by the CPU to a shared DMA buffer are put between a sync start and a sync end, so that
  // the other side sees the finished data.
  ASSERT_EQ(vekar_sync_start(buf.fd), 0);
  memcpy(buf.addr, "hello", 5);
  ASSERT_EQ(vekar_sync_end(buf.fd), 0);
  emu::clear_command_log();
  uint8_t req[16] = {1, 2, 3};
  // Offset 8 is the highest that fits this request: 8 + 8 bytes for the 64-bit field fill its 16
  // bytes exactly.
  auto table = table_with(buf.fd, 8);
  uint8_t resp[64] = {};
  // 13 is the descriptor (4), the offset (4) and "hello" (5). The return value is the response
  // size, though 64 bytes were offered.
  ASSERT_EQ(vekar_client_send_modified_command(client_, req, sizeof(req), resp, sizeof(resp), &table, 700), 13);
  int32_t seen_fd;
  uint32_t seen_offset;
  memcpy(&seen_fd, resp, 4);
  memcpy(&seen_offset, resp + 4, 4);
  EXPECT_EQ(seen_fd, buf.fd);
  EXPECT_EQ(seen_offset, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(resp + 8), 5), "hello");

  auto log = emu::command_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, VEKAR_IOCTL_SEND_MODIFIED_MESSAGE);
  EXPECT_EQ(log[0].ch_name, kApp);
  EXPECT_EQ(log[0].timeout_ms, 700u);
  EXPECT_EQ(log[0].buffer_size, 16u);
  EXPECT_EQ(log[0].payload, std::vector<uint8_t>(req, req + sizeof(req)));
  EXPECT_EQ(log[0].result, 0);
  // The answer is fetched with the ordinary get command; there is no modified form of it. The
  // time-out of 700 applies to it as well as to the send.
  EXPECT_EQ(log[1].code, VEKAR_IOCTL_GET_MESSAGE);
  EXPECT_EQ(log[1].timeout_ms, 700u);
  EXPECT_EQ(log[1].buffer_size, 64u);
}

TEST_F(ModifiedClient, AllFourEntriesReachTheDriverInOrder) {
  Buffer a(4096), b(8192), c(4096);
  // Three shapes of table: a buffer in entry 0 alone, one in entry 2 behind empty entries, and
  // four filled entries with offsets out of order and one buffer used twice. Offset 40 is the
  // limit for the 48-byte request, since 40 + 8 = 48.
  const vekar_dma_info_table tables[] = {
      table_with(a.fd, 8),
      {{{-1, 0}, {-1, 0}, {a.fd, 12}, {-1, 0}}},
      {{{c.fd, 40}, {b.fd, 8}, {a.fd, 0}, {c.fd, 20}}},
  };
  for (const auto& t : tables) {
    emu::clear_command_log();
    vekar_platform::log_clear();
    uint8_t req[48] = {};
    uint8_t resp[64];
    // The size of the answer differs by table, 13 bytes with a buffer in entry 0 and 1 byte
    // without, so the test asks just for a positive result.
    ASSERT_GT(vekar_client_send_modified_command(client_, req, sizeof(req), resp, sizeof(resp), &t, 500), 0);
    auto log = emu::command_log(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE);
    ASSERT_EQ(log.size(), 1u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(log[0].dma_fds[i], t.info[i].fd) << i;
      EXPECT_EQ(log[0].dma_offsets[i], t.info[i].offset) << i;
      EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                         "[vekar_send_modified_message] DMA info table [" + std::to_string(i) + "]: fd[" +
                             std::to_string(t.info[i].fd) + "] - offset[" + std::to_string(t.info[i].offset) + "]\n"));
    }
    EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                       std::string("[vekar_send_modified_message] Vekar send modified message cmd: ch_name [") + kApp +
                           "], buffer_size [48], timeout_ms [500]\n"));
    EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                       std::string("[vekar_send_modified_message] Vekar send modified message cmd done: ch_name[") +
                           kApp + "], ret[0]\n"));
  }
}

TEST_F(ModifiedClient, DriverRefusesBuffersTheSpCannotReachAndTheReceiveIsSkipped) {
  Buffer secure(4096, 1);  // a secure-heap buffer is not shared with the SP's VM
  Buffer shared(4096);
  // Pipe ends are open descriptors with no DMA buffer behind them, which tells "wrong kind"
  // (-EINVAL) from "not open" (-EBADF).
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Duplicating and closing gives a number that is known to be unused. It stays so as long as
  // nothing opens a descriptor before the case runs.
  int closed = dup(0);
  close(closed);
  struct Case {
    vekar_dma_info_table table;
    int result;
  };
  // The fourth row has its bad descriptor in the last entry, so checking entry 0 is not enough. In
  // the row with offset 9, 9 + 8 = 17 bytes do not fit the 16-byte request.
  const Case cases[] = {
      {table_with(pipe_fds[0], 8), -EINVAL},
      {table_with(secure.fd, 8), -EACCES},
      {table_with(closed, 8), -EBADF},
      {{{{-1, 0}, {-1, 0}, {-1, 0}, {pipe_fds[1], 0}}}, -EINVAL},
      // The entry's offset must leave room for the 64-bit field in the payload.
      {table_with(shared.fd, 9), -EINVAL},
      // An empty entry is descriptor -1 with offset 0.
      {{{{shared.fd, 8}, {-1, 4}, {-1, 0}, {-1, 0}}}, -EINVAL},
  };
  for (const auto& c : cases) {
    emu::clear_command_log();
    uint8_t req[16] = {};
    uint8_t resp[16];
    EXPECT_EQ(vekar_client_send_modified_command(client_, req, sizeof(req), resp, sizeof(resp), &c.table, 500),
              c.result);
    auto log = emu::command_log();
    ASSERT_EQ(log.size(), 1u);  // no get-message after a failed send
    // The logged result equals the returned one: the refusal is the driver's own, passed on
    // unchanged, and not a check made earlier in the library.
    EXPECT_EQ(log[0].result, c.result);
  }
  // None of the refused sends reached the app, so no answer is left over for a later receive.
  EXPECT_EQ(emu::pending_for_ap(kApp), 0u);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(ModifiedClient, ArgumentChecksComeFirstThenTheTable) {
  uint8_t req[4] = {};
  uint8_t resp[4];
  auto table = table_with(-1, 0);
  EXPECT_EQ(vekar_client_send_modified_command(client_, req, 0, resp, 4, &table, 100), -EINVAL);
  EXPECT_EQ(vekar_client_send_modified_command(client_, req, 269, resp, 4, &table, 100), -EINVAL);
  EXPECT_EQ(vekar_client_send_modified_command(client_, req, 4, resp, 0, &table, 100), -EINVAL);
  // Both the client and the table are null here. The count of 0 below shows that the client was
  // refused first and the table not yet looked at.
  EXPECT_EQ(vekar_client_send_modified_command(nullptr, req, 4, resp, 4, nullptr, 100), -EINVAL);
  EXPECT_EQ(vekar_test::count_logs_containing("invalid info_table pointer"), 0u);
  EXPECT_EQ(vekar_client_send_modified_command(client_, req, 4, resp, 4, nullptr, 100), -EINVAL);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_client_send_modified_command] Vekar send modified message: invalid info_table pointer\n"));
  EXPECT_TRUE(emu::command_log().empty());
  // The lower function is called directly and makes its own test of the table, with its own name
  // in the message.
  EXPECT_EQ(vekar::vekar_send_modified_message(kApp, req, 4, nullptr, 0), -EINVAL);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_send_modified_message] Vekar send modified message: invalid info_table pointer\n"));
  EXPECT_TRUE(emu::command_log().empty());
}

TEST_F(ModifiedClient, RequestAndResponseSizesAtTheirLimitsAreAccepted) {
  // With no buffer behind entry 0 the SP app answers one byte.
  auto table = table_with(-1, 0);
  struct Case {
    uint32_t req_size;
    uint32_t resp_size;
  };
  // A request may have 1 to 268 bytes. The room for the response is not held to 268: 4096 is
  // accepted too.
  const Case cases[] = {{1, 1}, {268, 1}, {268, 268}, {1, 4096}};
  std::vector<uint8_t> req(268, 0x42);
  std::vector<uint8_t> resp(4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "req " << c.req_size << " resp " << c.resp_size);
    emu::clear_command_log();
    // The result is the size of the answer, 1, whatever room was offered.
    EXPECT_EQ(vekar_client_send_modified_command(client_, req.data(), c.req_size, resp.data(), c.resp_size, &table, 500),
              1);
    EXPECT_EQ(resp[0], 0xEE);
    auto log = emu::command_log(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].buffer_size, c.req_size);
    EXPECT_EQ(log[0].payload, std::vector<uint8_t>(req.begin(), req.begin() + c.req_size));
  }
}

// Registers a service for each test. A response is accepted once a request has been read, so the
// tests call read_request() before each response that should succeed, unless a failed one left the
// state at 3.
class ModifiedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    vekar_service_info info{kServer, nullptr};
    service_ = vekar_register_service(&info);
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    if (service_ != nullptr) {
      EXPECT_EQ(vekar_unregister_service(service_), 0);
    }
  }
  // Brings the service to state 3, in which a response may be sent: the SP client sends 3 bytes,
  // their size is asked for, then they are read. A failed assertion here ends this helper and not
  // the calling test.
  void read_request() {
    ASSERT_EQ(emu::sp_client_send(kServer, {9, 8, 7}), 0);
    ASSERT_EQ(vekar_server_get_next_request_size(service_), 3);
    uint8_t req[64];
    ASSERT_EQ(vekar_server_wait_for_request(service_, req, sizeof(req)), 3);
    ASSERT_EQ(service_->ch->state, 3u);
  }
  vekar_service* service_ = nullptr;
};

TEST_F(ModifiedServer, ResponseWithItsTableReachesTheSpClient) {
  read_request();
  Buffer buf(4096);
  memcpy(buf.addr, "shared", 6);
  uint8_t resp[24] = {0x11, 0x22};
  // Offset 16 is the limit for this 24-byte response, because the 64-bit field takes bytes 16 to
  // 23.
  auto table = table_with(buf.fd, 16);
  emu::clear_command_log();
  EXPECT_EQ(vekar_server_send_modified_response(service_, resp, sizeof(resp), &table), 0);  // not the size
  // A response that was sent moves the state from 3 to 4.
  EXPECT_EQ(service_->ch->state, 4u);
  auto log = emu::command_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, VEKAR_IOCTL_SEND_MODIFIED_MESSAGE);
  // The server call takes no time-out from its caller, and the command goes out with 0.
  EXPECT_EQ(log[0].timeout_ms, 0u);
  EXPECT_EQ(log[0].buffer_size, 24u);

  buf.release();  // the SP side keeps its own hold on the memory
  emu::SpMessage got;
  ASSERT_EQ(emu::sp_client_receive(kServer, &got, milliseconds(1000)), 24);
  EXPECT_EQ(got.payload, std::vector<uint8_t>(resp, resp + sizeof(resp)));
  ASSERT_TRUE(got.has_dma_table);
  EXPECT_EQ(got.dma_table[0].offset, 16u);
  ASSERT_TRUE(got.dma_table[0].memory);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got.dma_table[0].memory->data), 6), "shared");
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(got.dma_table[i].fd, -1);
    EXPECT_FALSE(got.dma_table[i].memory);
  }
}

TEST_F(ModifiedServer, FailedResponseKeepsTheStateAndNullTableIsCheckedFirst) {
  // A table of four empty entries is valid, so in the calls that pass it the result depends on the
  // other arguments, the state or the driver.
  auto table = table_with(-1, 0);
  // The table test comes before the response checks.
  EXPECT_EQ(vekar_server_send_modified_response(nullptr, nullptr, 0, nullptr), -EINVAL);
  EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag,
                     "[vekar_server_send_modified_response] Vekar server send modified resp: Invalid info table pointer\n"));
  uint8_t resp[8] = {};
  EXPECT_EQ(vekar_server_send_modified_response(service_, resp, sizeof(resp), &table), -EINVAL);  // no request read
  read_request();
  // A request has now been read, so the sizes 0 and 269 are the reason for these refusals and no
  // longer the state.
  EXPECT_EQ(vekar_server_send_modified_response(service_, resp, 0, &table), -EINVAL);
  EXPECT_EQ(vekar_server_send_modified_response(service_, resp, 269, &table), -EINVAL);
  emu::fail_next(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE, 1, EIO);
  EXPECT_EQ(vekar_server_send_modified_response(service_, resp, sizeof(resp), &table), -EIO);
  // After a failed send the state stays at 3, so the same response can be sent again without
  // reading a new request. The next call does so and succeeds.
  EXPECT_EQ(service_->ch->state, 3u);
  EXPECT_EQ(vekar_server_send_modified_response(service_, resp, sizeof(resp), &table), 0);
  EXPECT_EQ(service_->ch->state, 4u);

  // Responses of 1 and 268 bytes are accepted.
  for (uint32_t size : {1u, 268u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> big(size, 0x33);
    // The previous response left the state at 4. Each new response needs a request of its own,
    // which takes the state back to 3.
    read_request();
    emu::clear_command_log();
    EXPECT_EQ(vekar_server_send_modified_response(service_, big.data(), size, &table), 0);
    EXPECT_EQ(service_->ch->state, 4u);
    auto log = emu::command_log(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].buffer_size, size);
  }
}

TEST(DmaBufferLock, LockNeedsNoRegistrationAndKeepsTheBufferForTheSp) {
  Buffer buf(8192);
  memcpy(buf.addr + 100, "image", 5);
  // Kept apart from the buffer because release() sets buf.fd to -1, while the lock is still looked
  // up by this number later on.
  const int32_t fd = buf.fd;
  EXPECT_EQ(vekar_lock_ion_buffer("sp_kernel", fd), 0);
  EXPECT_TRUE(HasLog(ANDROID_LOG_DEBUG, kTag,
                     "[vekar_manage_dma_buffer_lock] Vekar manage DMA buffer lock cmd done: ch_name[sp_kernel], ret[0]\n"));
  // The message goes on with the process ID, which differs from run to run, so just its fixed
  // beginning is counted.
  EXPECT_EQ(vekar_test::count_logs_containing("[vekar_manage_dma_buffer_lock] Vekar manage DMA buffer lock cmd: ch_name[sp_kernel], fd[" +
                                              std::to_string(fd) + "], PID[0x"),
            1u);
  auto locks = emu::dma_locks();
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].ch_name, "sp_kernel");
  EXPECT_EQ(locks[0].fd, fd);
  EXPECT_EQ(locks[0].size, 8192u);
  auto log = emu::command_log(VEKAR_IOCTL_LOCK_DMA_BUF);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ch_name, "sp_kernel");

  buf.release();  // the process lets go; the lock keeps the memory
  // Reads 5 bytes at offset 100, where "image" was written. The buffer is found by channel name
  // and the old descriptor number, although this process has already freed it.
  auto bytes = emu::read_locked_buffer("sp_kernel", fd, 100, 5);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "image");

  // Unlocking needs the buffer's descriptor in this process again.
  Buffer other(4096);
  // The channel does hold a lock, but on another buffer, so the unlock is refused and the lock
  // stays.
  EXPECT_EQ(vekar_unlock_ion_buffer("sp_kernel", other.fd), -EINVAL);
  EXPECT_EQ(emu::dma_locks().size(), 1u);
  ASSERT_EQ(vekar_lock_ion_buffer("sp_nvm", other.fd), 0);
  EXPECT_EQ(vekar_lock_ion_buffer("sp_kernel", other.fd), -EBUSY);  // one channel per buffer
  EXPECT_EQ(vekar_unlock_ion_buffer("sp_nvm", other.fd), 0);
  // The lock of "sp_nvm" is gone and the one of "sp_kernel" remains.
  EXPECT_EQ(emu::dma_locks().size(), 1u);
  // The refused unlock counts too: it reached the driver, which gave the -EINVAL.
  EXPECT_EQ(emu::command_log(VEKAR_IOCTL_UNLOCK_DMA_BUF).size(), 2u);

  // An SP restart drops the driver's locks.
  emu::restart_sp();
  ASSERT_TRUE(emu::wait_booted(milliseconds(2000)));
  EXPECT_TRUE(emu::dma_locks().empty());
}

TEST(DmaBufferLock, DescriptorAndNameLimits) {
  struct Case {
    std::string name;
    // A std::string cannot stand for a null pointer, so this flag asks for one.
    bool null_name;
    int32_t fd;
    bool sent;
    // Set in the rows that are refused before the driver is called, and null in the others, where
    // it is not read.
    const char* error;
  };
  const std::string name31(31, 'n');
  const std::string name32(32, 'n');
  // Descriptors from 0 to 999 and names of 1 to 31 characters go to the driver. The rows sit on
  // both sides of each limit: 999 and 1000, 0 and -1, 31 and 32 characters. The message speaks of
  // a lock for a refused unlock as well.
  const Case cases[] = {
      {"sp_kernel", false, 999, true, nullptr},
      {"sp_kernel", false, 0, true, nullptr},
      {"sp_kernel", false, 1000, false, "[vekar_manage_dma_buffer_lock] Vekar lock dma buffer: Invalid fd [1000]\n"},
      {"sp_kernel", false, -1, false, "[vekar_manage_dma_buffer_lock] Vekar lock dma buffer: Invalid fd [-1]\n"},
      {"sp_kernel", false, INT32_MIN, false,
       "[vekar_manage_dma_buffer_lock] Vekar lock dma buffer: Invalid fd [-2147483648]\n"},
      {name31, false, 999, true, nullptr},
      {name32, false, 999, false, "[vekar_manage_dma_buffer_lock] Vekar lock dma buffer: Invalid channel name\n"},
      {"", false, 999, false, "[vekar_manage_dma_buffer_lock] Vekar lock dma buffer: Invalid channel name\n"},
      {"", true, 999, false, "[vekar_manage_dma_buffer_lock] Vekar lock dma buffer: Invalid channel name\n"},
  };
  for (const auto& c : cases) {
    for (bool lock : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << " fd " << c.fd << (lock ? " lock" : " unlock"));
      emu::clear_command_log();
      // Both directions expect the same error text, so without this the message of the lock pass
      // would satisfy the check of the unlock pass.
      vekar_platform::log_clear();
      const char* name = c.null_name ? nullptr : c.name.c_str();
      int rc = lock ? vekar_lock_ion_buffer(name, c.fd) : vekar_unlock_ion_buffer(name, c.fd);
      auto log = emu::command_log();
      if (c.sent) {
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].code, lock ? VEKAR_IOCTL_LOCK_DMA_BUF : VEKAR_IOCTL_UNLOCK_DMA_BUF);
        EXPECT_EQ(log[0].ch_name, c.name);
        // The command's payload is 40 bytes with the descriptor at byte 32, behind the name. A
        // name of 31 characters and its terminator fill those first 32 bytes exactly.
        ASSERT_EQ(log[0].payload.size(), 40u);
        int32_t sent_fd;
        memcpy(&sent_fd, log[0].payload.data() + 32, 4);
        EXPECT_EQ(sent_fd, c.fd);
        EXPECT_EQ(rc, log[0].result);  // the driver's answer (no DMA buffer behind these numbers)
      } else {
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(rc, -EINVAL);
        EXPECT_TRUE(HasLog(ANDROID_LOG_ERROR, kTag, c.error));
      }
    }
  }
}

}  // namespace
