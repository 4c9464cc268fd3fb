// The five system service commands: their records at the device boundary,
// argument checks before any connection, chunked system-data reads, and the
// mapping of SP error codes.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "emu/control.h"
#include "fake_cryptoapp.h"
#include "log_matchers.h"
#include "transport/driver.h"
#include "vekar.h"

namespace {

using services_test::cryptoapp_commands;
using services_test::FakeCryptoApp;
using services_test::kValueMask;
using services_test::sysdata_byte;
constexpr const char* kTag = "vekarlib";

// Copying into whole words avoids reading the byte buffer through a misaligned pointer. The
// division drops a tail shorter than a word, so a 24-byte payload gives six words and a 7-byte one
// gives one. Tests that care about the exact length check the payload size separately.
std::vector<uint32_t> words(const std::vector<uint8_t>& payload) {
  std::vector<uint32_t> w(payload.size() / 4);
  memcpy(w.data(), payload.data(), w.size() * 4);
  return w;
}

// Fixture for the tests that need the fake service: they steer its replies through app_ and then
// read the emulator's command log to see what crossed the device boundary. The error-code test
// further down uses a plain TEST, because it overrides replies in the emulator instead of asking
// the fake for them.
class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = FakeCryptoApp::attach();
    // Clearing comes after the attach, so anything the attach itself logged cannot upset the exact
    // command counts below.
    emu::clear_command_log();
  }
  std::shared_ptr<FakeCryptoApp> app_;
};

TEST_F(ServiceCommands, SysdataReadOf600BytesGoesInThreeChunks) {
  std::vector<uint8_t> data(600, 0);
  ASSERT_EQ(vekar_sp_sysdata_read_ext(9, 0x11, 0x22, data.data(), 600, nullptr), 0);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], sysdata_byte(i)) << i;
  auto sends = cryptoapp_commands(VEKAR_IOCTL_SEND_MESSAGE);
  ASSERT_EQ(sends.size(), 3u);
  // Each pair is the offset and length of one chunk: 600 = 256 + 256 + 88. They fill the last two
  // of the six request words, while the command number, id and two arguments repeat unchanged in
  // each chunk.
  const uint32_t chunks[3][2] = {{0, 256}, {256, 256}, {512, 88}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sends[i].buffer_size, 24u);
    EXPECT_EQ(sends[i].timeout_ms, 9000u);
    EXPECT_EQ(words(sends[i].payload),
              (std::vector<uint32_t>{1003, 9, 0x11, 0x22, chunks[i][0], chunks[i][1]}));
  }
  auto gets = cryptoapp_commands(VEKAR_IOCTL_GET_MESSAGE);
  ASSERT_EQ(gets.size(), 3u);
  for (auto& g : gets) {
    // One status word plus 256 data bytes makes 260. The receive buffer keeps this size even for
    // the last chunk, which asks for only 88 bytes.
    EXPECT_EQ(g.buffer_size, 260u);
    EXPECT_EQ(g.timeout_ms, 9000u);
  }
  // The issue message is logged once per call, not once per chunk. The status message checked
  // below comes once per chunk, hence three times.
  EXPECT_EQ(vekar_test::find_logs(kTag, "[vekar_sp_sysdata_read_ext] Issue SP_CMD_ID_SYSDATA_READ (9).\n",
                                  ANDROID_LOG_DEBUG)
                .size(),
            1u);
  char ok[96];
  snprintf(ok, sizeof(ok), "[vekar_sp_sysdata_read_ext] SP_CMD_ID_SYSDATA_READ error_code response [%d]\n",
           static_cast<int32_t>(SP_SYSDATA_READ_OK));
  EXPECT_EQ(vekar_test::find_logs(kTag, ok, ANDROID_LOG_DEBUG).size(), 3u);
}

TEST_F(ServiceCommands, SysdataReadStatusMappingAndAFailedChunkKeepsTheEarlierOnes) {
  struct Case {
    uint32_t status;
    int result;
  };
  // Only -2 has its own errno here. Zero counts as a failure too, since a good chunk is marked by
  // SP_SYSDATA_READ_OK and not by 0.
  const Case cases[] = {{static_cast<uint32_t>(-2), -EINVAL}, {0, -ENODATA}, {static_cast<uint32_t>(-4), -ENODATA}};
  for (const Case& c : cases) {
    // Offset 512 is where the third chunk starts, so two chunks succeed before the bad status
    // arrives.
    app_->bad_chunk_at(512, c.status);
    // The 0xEE fill shows which bytes the call wrote. Bytes 0 to 511 must hold the data of the two
    // good chunks although the call returns an error, and the last 88 must still be 0xEE, so a
    // failed chunk copies nothing out.
    std::vector<uint8_t> data(600, 0xEE);
    EXPECT_EQ(vekar_sp_sysdata_read_ext(9, 0, 0, data.data(), 600, nullptr), c.result) << c.status;
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(data[i], sysdata_byte(i)) << i;
    for (size_t i = 512; i < 600; ++i) ASSERT_EQ(data[i], 0xEE) << i;
  }
  // The first chunk failing ends the read at once.
  emu::clear_command_log();
  app_->bad_chunk_at(0, static_cast<uint32_t>(-2));
  uint8_t small[4];
  EXPECT_EQ(vekar_sp_sysdata_read_ext(9, 0, 0, small, 4, nullptr), -EINVAL);
  // A 4-byte read needs a single chunk, so one send also shows that a refused chunk is not tried
  // again.
  EXPECT_EQ(cryptoapp_commands(VEKAR_IOCTL_SEND_MESSAGE).size(), 1u);
}

TEST_F(ServiceCommands, SysdataWriteSends256BytesAndRefuses257BeforeConnecting) {
  std::vector<uint8_t> data(257);
  // Starting at 1 keeps the first bytes distinct from the zero fill checked at the end of this
  // test. The cast wraps, so index 255 holds 0.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(vekar_sp_sysdata_write_ext(5, data.data(), 257, nullptr), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_sp_sysdata_write_ext] Buffer size 257 too large.\n");
  // Too large is told before a null buffer.
  EXPECT_EQ(vekar_sp_sysdata_write_ext(5, nullptr, 300, nullptr), -EINVAL);
  // This absence check must stay before the next call, which logs that very message: a size of 4
  // passes the size check and so reaches the pointer check.
  EXPECT_EQ(vekar_test::find_logs(kTag, "[vekar_sp_sysdata_write_ext] Invalid buffer pointer.\n").size(), 0u);
  EXPECT_EQ(vekar_sp_sysdata_write_ext(5, nullptr, 4, nullptr), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_sp_sysdata_write_ext] Invalid buffer pointer.\n");
  EXPECT_TRUE(emu::command_log().empty());

  ASSERT_EQ(vekar_sp_sysdata_write_ext(5, data.data(), 256, nullptr), 0);
  auto sends = cryptoapp_commands(VEKAR_IOCTL_SEND_MESSAGE);
  ASSERT_EQ(sends.size(), 1u);
  // The record is three header words, 12 bytes, followed by a data area of 256 bytes.
  ASSERT_EQ(sends[0].payload.size(), 268u);
  auto w = words(sends[0].payload);
  EXPECT_EQ(w[0], 1004u);
  EXPECT_EQ(w[1], 5u);
  EXPECT_EQ(w[2], 256u);
  EXPECT_EQ(app_->written(), std::vector<uint8_t>(data.begin(), data.begin() + 256));
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[vekar_sp_sysdata_write_ext] SP SP_CMD_ID_SYSDATA_WRITE error code [0]\n");

  // A short write is zero-filled beyond its size.
  emu::clear_command_log();
  ASSERT_EQ(vekar_sp_sysdata_write_ext(5, data.data(), 3, nullptr), 0);
  sends = cryptoapp_commands(VEKAR_IOCTL_SEND_MESSAGE);
  ASSERT_EQ(sends.size(), 1u);
  // The record keeps its 268 bytes whatever the data size. With size 3, bytes 12 to 14 hold 1, 2,
  // 3 and the remaining 253 must be zero, so nothing from the caller's buffer beyond the given
  // size is sent.
  std::vector<uint8_t> expected(268, 0);
  const uint32_t head[3] = {1004, 5, 3};
  memcpy(expected.data(), head, sizeof(head));
  memcpy(expected.data() + 12, data.data(), 3);
  EXPECT_EQ(sends[0].payload, expected);
}

// Every command that maps SP error codes with sp_error_to_errno, over codes
// injected into the emulated system service's replies.
TEST(ServiceErrors, SpErrorCodesMapToErrnoValues) {
  struct Case {
    int32_t code;
    int result;
  };
  // The last entry, 5, stands for a code outside the known negative range: it becomes -ENODATA,
  // the same result as -3 and -6, and is not passed through or taken as success.
  const Case cases[] = {{0, 0},         {-1, -ENODEV}, {-2, -EINVAL},     {-3, -ENODATA},
                        {-4, -EFAULT},  {-5, -EACCES}, {-6, -ENODATA},    {-7, -EOPNOTSUPP},
                        {-8, -EPERM},   {5, -ENODATA}};
  // Replaces the first word of just one reply, so it has to be called again right before each
  // command. A command that made a second exchange would get an unchanged reply there.
  auto next_reply_carries = [](int32_t code) {
    emu::ReplyOverride change;
    change.word0 = static_cast<uint32_t>(code);
    emu::override_next_replies("cryptoapp", 1, change);
  };
  uint8_t buf[8] = {1, 2, 3};
  vekar_sp_health_status status;
  uint32_t value = 0;
  for (const Case& c : cases) {
    next_reply_carries(c.code);
    EXPECT_EQ(vekar_sp_sysparam_write_ext(16, 1, 2, nullptr), c.result) << c.code;
    next_reply_carries(c.code);
    EXPECT_EQ(vekar_sp_sysdata_write_ext(16, buf, sizeof(buf), nullptr), c.result) << c.code;
    next_reply_carries(c.code);
    EXPECT_EQ(vekar_check_sp_health_ext(2, &status, nullptr), c.result) << c.code;
    next_reply_carries(c.code);
    EXPECT_EQ(vekar_sp_sysparam_read_ext(1, 0, 0, &value, nullptr), c.result) << c.code;
  }
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_sp_sysparam_write_ext] SP SP_CMD_ID_SYSPARAM_WRITE response error [-7]\n");
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_sp_sysparam_read_ext] SP SP_CMD_ID_SYSPARAM_READ response error [5]\n");
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_check_sp_health_ext] SP health command response error [-8]\n");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[vekar_sp_sysdata_write_ext] SP SP_CMD_ID_SYSDATA_WRITE error code [-3]\n");

  // The system-data read maps its status word by its own rule.
  const Case statuses[] = {{static_cast<int32_t>(SP_SYSDATA_READ_OK), 0}, {-2, -EINVAL}, {0, -ENODATA},
                           {-1, -ENODATA}, {-7, -ENODATA}};
  for (const Case& c : statuses) {
    next_reply_carries(c.code);
    // Sixteen bytes fit in one chunk, so the single overridden reply decides the whole read.
    uint8_t chip[16];
    EXPECT_EQ(vekar_sp_sysdata_read_ext(2, 0, 0, chip, sizeof(chip), nullptr), c.result) << c.code;
  }
}

TEST_F(ServiceCommands, SysparamReadAndWriteRecords) {
  uint32_t value = 0;
  EXPECT_EQ(vekar_sp_sysparam_read_ext(-3, 0x1234, 0xFFFFFFFF, nullptr, nullptr), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_sp_sysparam_read_ext] Undefined sysparam value parameter.\n");
  EXPECT_TRUE(emu::command_log().empty());

  ASSERT_EQ(vekar_sp_sysparam_read_ext(-3, 0x1234, 0xFFFFFFFF, &value, nullptr), 0);
  // The fake's answer is derived from the first argument, so the value shows both that the
  // argument arrived and that the reply's second word was returned.
  EXPECT_EQ(value, 0x1234u ^ kValueMask);
  ASSERT_EQ(vekar_sp_sysparam_write_ext(7, 0xAB, 0xCD, nullptr), 0);
  auto sends = cryptoapp_commands(VEKAR_IOCTL_SEND_MESSAGE);
  ASSERT_EQ(sends.size(), 2u);
  // The id is signed in the call and travels as its two's complement word, so -3 goes out as
  // 0xFFFFFFFD. It is not refused for being negative.
  EXPECT_EQ(words(sends[0].payload), (std::vector<uint32_t>{1001, static_cast<uint32_t>(-3), 0x1234, 0xFFFFFFFF}));
  EXPECT_EQ(words(sends[1].payload), (std::vector<uint32_t>{1002, 7, 0xAB, 0xCD}));
  auto gets = cryptoapp_commands(VEKAR_IOCTL_GET_MESSAGE);
  ASSERT_EQ(gets.size(), 2u);
  // A read reply has a status word and a value, 8 bytes; a write reply has the status word alone.
  EXPECT_EQ(gets[0].buffer_size, 8u);
  EXPECT_EQ(gets[1].buffer_size, 4u);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[vekar_sp_sysparam_read_ext] Issue SP_CMD_ID_SYSPARAM_READ (-3).\n");
  char returned[96];
  snprintf(returned, sizeof(returned), "[vekar_sp_sysparam_read_ext] SP_CMD_ID_SYSPARAM_READ returned value (0x%08X).\n",
           0x1234u ^ kValueMask);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, returned);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[vekar_sp_sysparam_write_ext] Issue SP_CMD_ID_SYSPARAM_WRITE (7).\n");
}

TEST_F(ServiceCommands, HealthCheckArgumentsAreRefusedBeforeAnyConnection) {
  vekar_sp_health_status status;
  EXPECT_EQ(vekar_check_sp_health_ext(6, nullptr, nullptr), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_check_sp_health_ext] Illegal check number (6).\n");
  // The number is checked before the pointer, so the call with both wrong reports only the number.
  // The check has to precede the calls below, because 5 is an accepted number and its null pointer
  // does log this message.
  EXPECT_EQ(vekar_test::find_logs(kTag, "[vekar_check_sp_health_ext] status_data is NULL.\n").size(), 0u);
  EXPECT_EQ(vekar_check_sp_health(6, &status), -EINVAL);
  EXPECT_EQ(vekar_check_sp_health(5, nullptr), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_check_sp_health_ext] status_data is NULL.\n");
  EXPECT_TRUE(emu::command_log().empty());
}

TEST_F(ServiceCommands, HealthCheckReturnsTheStatusUnchanged) {
  vekar_sp_health_status status;
  memset(&status, 0xEE, sizeof(status));
  ASSERT_EQ(vekar_check_sp_health(3, &status), 0);
  for (size_t i = 0; i < sizeof(status.data); ++i) EXPECT_EQ(status.data[i], services_test::status_byte(3, i));
  auto sends = cryptoapp_commands(VEKAR_IOCTL_SEND_MESSAGE);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(words(sends[0].payload), (std::vector<uint32_t>{1000, 3}));
  auto gets = cryptoapp_commands(VEKAR_IOCTL_GET_MESSAGE);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].buffer_size, 64u);
  // A refused check leaves the caller's record alone.
  memset(&status, 0xEE, sizeof(status));
  app_->inject(-1);
  EXPECT_EQ(vekar_check_sp_health(3, &status), -ENODEV);
  EXPECT_EQ(status.data[0], 0xEE);
  // Called without a client, the function connects and disconnects on its own. The shared client
  // must be gone after a refused check as well as after a good one, or the failure path would leak
  // a reference.
  EXPECT_EQ(__atomic_load_n(&g_service_client, __ATOMIC_SEQ_CST), nullptr);
}

TEST_F(ServiceCommands, AppLoadedIsTrueExactlyWhenTheReadSucceeds) {
  EXPECT_TRUE(vekar_is_app_loaded_by_uuid(0xCAFE));
  auto sends = cryptoapp_commands(VEKAR_IOCTL_SEND_MESSAGE);
  ASSERT_EQ(sends.size(), 1u);
  // The query is an ordinary system-parameter read of id 4 with the UUID as first argument and 0
  // as second.
  EXPECT_EQ(words(sends[0].payload), (std::vector<uint32_t>{1001, 4, 0xCAFE, 0}));
  app_->inject(-3);
  EXPECT_FALSE(vekar_is_app_loaded_by_uuid(0xCAFE));
  // A lost link also gives false, so callers cannot tell an app that is not loaded from an SP that
  // cannot be reached.
  emu::set_link_up(false);
  EXPECT_FALSE(vekar_is_app_loaded_by_uuid(0xCAFE));
}

TEST_F(ServiceCommands, TransportFailureIsReportedAfterTheSendFailedMessage) {
  struct Case {
    uint32_t code;
    int err;
  };
  // One case fails the send and the other the receive. Both must come back as the negated driver
  // errno, without passing through the SP error-code mapping.
  for (const Case c : {Case{VEKAR_IOCTL_SEND_MESSAGE, EIO}, Case{VEKAR_IOCTL_GET_MESSAGE, ECONNRESET}}) {
    emu::fail_next(c.code, 1, c.err);
    uint32_t value = 0;
    EXPECT_EQ(vekar_sp_sysparam_read_ext(1, 1, 1, &value, nullptr), -c.err);
    char msg[96];
    snprintf(msg, sizeof(msg), "[vekar_sp_sysparam_read_ext] client SP_CMD_ID_SYSPARAM_READ send failed (%d).\n",
             -c.err);
    EXPECT_LOG(ANDROID_LOG_ERROR, kTag, msg);
  }
  emu::fail_next(VEKAR_IOCTL_SEND_MESSAGE, 1, EIO);
  vekar_sp_health_status status;
  EXPECT_EQ(vekar_check_sp_health(0, &status), -EIO);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_check_sp_health_ext] client CHECK_SP_HEALTH_CMD_ID send failed (-5).\n");
  // The system-data write tells a failed connection itself.
  emu::set_link_up(false);
  uint8_t b = 0;
  EXPECT_EQ(vekar_sp_sysdata_write_ext(1, &b, 1, nullptr), -ENODEV);
  EXPECT_LOG(ANDROID_LOG_ERROR, kTag, "[vekar_sp_sysdata_write_ext] Cannot connect to client, err=-19\n");
}

TEST_F(ServiceCommands, AFailedDisconnectIsOnlyLogged) {
  emu::fail_next(VEKAR_IOCTL_UNREGISTER_CH, 1, EIO);
  EXPECT_EQ(vekar_sp_sysparam_write_ext(1, 1, 1, nullptr), 0);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag, "[vekar_sp_sysparam_write_ext] Filed to disconnect service client.\n");
  // The client the driver kept is released by the next connect, whose own
  // registration then goes through at once instead of finding the name busy.
  EXPECT_TRUE(emu::is_registered("cryptoapp"));
  emu::clear_command_log();
  EXPECT_EQ(vekar_sp_sysparam_write_ext(1, 1, 1, nullptr), 0);
  EXPECT_EQ(cryptoapp_commands(VEKAR_IOCTL_UNREGISTER_CH).size(), 2u);
  EXPECT_EQ(cryptoapp_commands(VEKAR_IOCTL_REGISTER_CH).size(), 1u);
  EXPECT_FALSE(emu::is_registered("cryptoapp"));
}

// A reply that arrives after its exchange gave up stays queued in the driver,
// and nothing in it tells which request it answers. The next exchange on the
// channel takes and discards it before it sends (a receive with room for any
// reply), so every command gets its own reply and the channel stays in step.
TEST_F(ServiceCommands, ALateReplyIsDiscardedByTheNextExchange) {
  // The commands below share this client, so the channel and its queued reply outlive each call.
  vekar_client* c = nullptr;
  ASSERT_EQ(vekar_connect_service_client(&c), 0);
  uint32_t value = 0;
  emu::fail_next(VEKAR_IOCTL_GET_MESSAGE, 1, ETIMEDOUT);  // the exchange gives up; its reply stays queued
  EXPECT_EQ(vekar_sp_sysparam_read_ext(1, 100, 0, &value, c), -ETIMEDOUT);
  EXPECT_EQ(emu::pending_for_ap("cryptoapp"), 1u);
  EXPECT_EQ(vekar_sp_sysparam_read_ext(1, 200, 0, &value, c), 0);
  // Without the discard this call would receive the answer to the first request, 100 ^ kValueMask,
  // and each later command would be one reply behind.
  EXPECT_EQ(value, 200u ^ kValueMask);
  EXPECT_EQ(vekar_sp_sysparam_read_ext(1, 300, 0, &value, c), 0);
  EXPECT_EQ(value, 300u ^ kValueMask);
  vekar_sp_health_status status;
  EXPECT_EQ(vekar_check_sp_health_ext(1, &status, c), 0);
  EXPECT_EQ(vekar_sp_sysparam_read_ext(1, 400, 0, &value, c), 0);
  EXPECT_EQ(value, 400u ^ kValueMask);
  EXPECT_EQ(emu::pending_for_ap("cryptoapp"), 0u);
  auto gets = cryptoapp_commands(VEKAR_IOCTL_GET_MESSAGE);
  ASSERT_EQ(gets.size(), 6u);  // one more than the exchanges: the discard
  // Entry 0 is the receive that timed out, entry 1 the discard and entry 2 the real answer to the
  // second read. The 268-byte buffer exceeds the largest reply used in these tests, 260 bytes,
  // while the late reply taken into it is an 8-byte parameter reply.
  EXPECT_EQ(gets[1].buffer_size, 268u);
  EXPECT_EQ(gets[1].result, 8);
  EXPECT_EQ(gets[2].buffer_size, 8u);
  EXPECT_EQ(gets[2].result, 8);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kTag,
             "[discard_owed_replies] Late reply discarded: ch_name[cryptoapp], size[8], still owed[0]\n");
  EXPECT_EQ(vekar_disconnect_service_client(c), 0);
}

}  // namespace
