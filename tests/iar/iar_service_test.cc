// The emulated SP's IAR service on its own: its states, the buffer it keeps,
// the segment table it reads and each of its refusals.
#include <gtest/gtest.h>
#include <string.h>

#include "iar/iar_protocol.h"
#include "iar/shared_buf.h"
#include "iar_fixture.h"

namespace {

using namespace iar_test;

// Drives the emulated SP's IAR service one command at a time, without iar_activate, and checks the
// status word of each reply. Shared owns a buffer, and the IarService fixture prepares it in the
// order the service needs: INIT, SET_BUF, segments written under CPU access, then the sync end
// that hands it over. Only after that can CALC_CMAC succeed, and ACTIVATE needs a successful
// CALC_CMAC. The tests insist on starting from SP state 0.
uint32_t command(uint32_t id) { return vekar_test::iar_command_status(id); }

// A hash segment as the vendor signs it (image_signature.h), kSegSize bytes:
// 60 bytes that differ per segment, then the signature trailer.
constexpr size_t kSegSize = 128;
Bytes signed_segment(int i) {
  Bytes message(kSegSize - vekar_test::SIGNATURE_TRAILER_SIZE, 0x11);
  message[0] = static_cast<uint8_t>(i);
  return vekar_test::append_signature(message);
}

// Ties an ION buffer to a scope, freeing it with the size it was allocated with. Pass it by
// reference, since a copy would free the same buffer again.
struct Shared {
  explicit Shared(uint32_t size = IAR_SHARED_BUF_SIZE) : size(size) {
    buf = static_cast<vekar::iar_shared_buf*>(vekar_ion_alloc_ex(size, &fd, 0));
  }
  ~Shared() { vekar_ion_free_ex(buf, static_cast<int32_t>(size), fd, 0); }
  uint32_t size;
  int32_t fd = -1;
  vekar::iar_shared_buf* buf = nullptr;
};

class IarService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(emu::sp_iar_state(), 0u); }
  // INIT, a buffer announced and filled with `segments` signed segments.
  void initialized_with_buffer(Shared& sh, int segments) {
    ASSERT_EQ(command(emu::kIarCmdInit), emu::kIarStatusSuccess);
    ASSERT_EQ(vekar_sync_start(sh.fd), 0);
    memset(sh.buf, 0, IAR_SHARED_BUF_SIZE);
    ASSERT_EQ(vekar::iar_set_buffer_cmd(sh.buf, sh.fd), 0);
    for (int i = 0; i < segments; ++i) {
      const Bytes seg = signed_segment(i);
      ASSERT_EQ(vekar::iar_add_seg_to_shared_buf(("s" + std::to_string(i)).c_str(), sh.buf, seg.data(), kSegSize), 0);
    }
    ASSERT_EQ(vekar_sync_end(sh.fd), 0);
  }
};

TEST_F(IarService, StatesMoveZeroOneThreeOnlyInOrder) {
  EXPECT_EQ(command(emu::kIarCmdGetStatus), emu::kIarStatusSuccess);
  EXPECT_EQ(command(emu::kIarCmdActivate), emu::kIarStatusWrongState);
  EXPECT_EQ(command(emu::kIarCmdCalcCmac), emu::kIarStatusWrongState);
  ASSERT_EQ(command(emu::kIarCmdInit), emu::kIarStatusSuccess);
  EXPECT_EQ(emu::sp_iar_state(), 1u);
  EXPECT_EQ(command(emu::kIarCmdInit), emu::kIarStatusWrongState);
  EXPECT_EQ(command(emu::kIarCmdActivate), emu::kIarStatusWrongState) << "no CALC_CMAC yet";
  // In state 0 the same command was refused for its state. Now the state is right and the absent
  // buffer is the reason.
  EXPECT_EQ(command(emu::kIarCmdCalcCmac), emu::kIarStatusNoBuffer);
  EXPECT_EQ(command(0x49415258), emu::kIarStatusUnknownCommand);
  EXPECT_EQ(emu::sp_iar_state(), 1u);
}

TEST_F(IarService, CalcCmacWritesTheDeviceCmacOfEverySegmentAfterTheSegments) {
  Shared sh;
  initialized_with_buffer(sh, 3);
  ASSERT_EQ(command(emu::kIarCmdCalcCmac), emu::kIarStatusSuccess);
  ASSERT_EQ(vekar_sync_start(sh.fd), 0);
  for (int i = 0; i < 3; ++i) {
    const uint8_t* seg = sh.buf->data + kSegSize * i;
    const emu::Cmac want = emu::device_cmac(std::span<const uint8_t>(seg, kSegSize));
    const uint8_t* slot = sh.buf->data + 3 * kSegSize + 16 * i;
    EXPECT_EQ(Bytes(slot, slot + 16), Bytes(want.begin(), want.end())) << i;
  }
  ASSERT_EQ(vekar_sync_end(sh.fd), 0);
  EXPECT_EQ(command(emu::kIarCmdActivate), emu::kIarStatusSuccess);
  EXPECT_EQ(emu::sp_iar_state(), 3u);
  EXPECT_EQ(command(emu::kIarCmdGetStatus), 3u << 16 | emu::kIarStatusSuccess);
  // Activated, the SP still takes buffers and computes CMACs (image updates).
  EXPECT_EQ(command(emu::kIarCmdCalcCmac), emu::kIarStatusSuccess);
}

// CALC_CMAC has the hash segments alone: it vouches for one only when its
// vendor signed it, and leaves no CMAC (zeros, whatever the slot held) for
// the others; the command itself succeeds.
TEST_F(IarService, CalcCmacComputesCmacsOnlyForSegmentsTheVendorSigned) {
  Bytes other_key, no_key;
  {
    vekar_test::ScopedSigningKey other(vekar_test::random_vendor_key());
    other_key = signed_segment(1);
  }
  {
    vekar_test::ScopedSigningKey none(std::nullopt);
    no_key = signed_segment(2);
  }
  Bytes changed = signed_segment(3);
  changed[5] ^= 1;
  const std::vector<Bytes> segments = {signed_segment(0), other_key, no_key, changed, signed_segment(4)};
  const std::vector<bool> vouched = {true, false, false, false, true};
  Shared sh;
  ASSERT_EQ(command(emu::kIarCmdInit), emu::kIarStatusSuccess);
  ASSERT_EQ(vekar_sync_start(sh.fd), 0);
  memset(sh.buf, 0, IAR_SHARED_BUF_SIZE);
  ASSERT_EQ(vekar::iar_set_buffer_cmd(sh.buf, sh.fd), 0);
  for (size_t i = 0; i < segments.size(); ++i) {
    ASSERT_EQ(vekar::iar_add_seg_to_shared_buf(("s" + std::to_string(i)).c_str(), sh.buf, segments[i].data(), kSegSize),
              0);
  }
  uint8_t* slots = sh.buf->data + segments.size() * kSegSize;
  memset(slots, 0xEE, 16 * segments.size());
  ASSERT_EQ(vekar_sync_end(sh.fd), 0);
  ASSERT_EQ(command(emu::kIarCmdCalcCmac), emu::kIarStatusSuccess);
  ASSERT_EQ(vekar_sync_start(sh.fd), 0);
  for (size_t i = 0; i < segments.size(); ++i) {
    const emu::Cmac c = emu::device_cmac(segments[i]);
    const Bytes want = vouched[i] ? Bytes(c.begin(), c.end()) : Bytes(16, 0);
    EXPECT_EQ(Bytes(slots + 16 * i, slots + 16 * (i + 1)), want) << i;
  }
  ASSERT_EQ(vekar_sync_end(sh.fd), 0);
}

TEST_F(IarService, CalcCmacRefusesABufferTheCpuStillOwnsOrABadSegmentTable) {
  Shared sh;
  initialized_with_buffer(sh, 2);
  ASSERT_EQ(vekar_sync_start(sh.fd), 0);
  EXPECT_EQ(command(emu::kIarCmdCalcCmac), emu::kIarStatusCpuOwnsBuffer);
  struct Case {
    const char* what;
    void (*damage)(vekar::iar_shared_buf*);
  };
  const Case cases[] = {
      {"wrong magic", [](vekar::iar_shared_buf* b) { b->magic = 0x49415201; }},
      {"no segments", [](vekar::iar_shared_buf* b) { b->num_seg = 0; }},
      {"twelve segments", [](vekar::iar_shared_buf* b) { b->num_seg = 12; }},
      {"a zero size among them", [](vekar::iar_shared_buf* b) { b->seg_size[1] = 0; }},
      {"no room for the CMACs", [](vekar::iar_shared_buf* b) { b->seg_size[1] = 90060 - kSegSize - 31; }},
  };
  const vekar::iar_shared_buf good = *sh.buf;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *sh.buf = good;
    c.damage(sh.buf);
    ASSERT_EQ(vekar_sync_end(sh.fd), 0);
    EXPECT_EQ(command(emu::kIarCmdCalcCmac), emu::kIarStatusBadSegments);
    ASSERT_EQ(vekar_sync_start(sh.fd), 0);
  }
  ASSERT_EQ(vekar_sync_end(sh.fd), 0);
  EXPECT_EQ(command(emu::kIarCmdActivate), emu::kIarStatusWrongState) << "no CALC_CMAC succeeded";
}

TEST_F(IarService, SetBufWantsALockedBufferOfTheFullSize) {
  ASSERT_EQ(command(emu::kIarCmdInit), emu::kIarStatusSuccess);
  Shared small(4096);
  EXPECT_EQ(vekar::iar_set_buffer_cmd(small.buf, small.fd), static_cast<int>(emu::kIarStatusBadBuffer));
  // Sent without the lock that iar_set_buffer_cmd takes.
  Shared unlocked;
  vekar_client_info info{kIarCh, nullptr};
  vekar_client* client = vekar_register_client(&info);
  ASSERT_NE(client, nullptr);
  vekar::iar_set_buf_req req = {vekar::IAR_CMD_SET_BUF, reinterpret_cast<uintptr_t>(unlocked.buf), IAR_SHARED_BUF_SIZE};
  // Offset 4 is where the buffer address starts in the request, right after the 4-byte command
  // word. Entries with fd -1 are unused.
  vekar_dma_info_table table = {{{unlocked.fd, 4}, {-1, 0}, {-1, 0}, {-1, 0}}};
  uint32_t status = 0;
  // The call returns the reply length, 4, even when the service refuses, so the refusal shows only
  // in status.
  ASSERT_EQ(vekar_client_send_modified_command(client, &req, sizeof(req), &status, 4, &table, 5000), 4);
  EXPECT_EQ(status, emu::kIarStatusBadBuffer);
  EXPECT_EQ(vekar_unregister_client(client), 0);
  EXPECT_EQ(command(emu::kIarCmdCalcCmac), emu::kIarStatusNoBuffer);
}

TEST_F(IarService, ARestartDropsTheAnnouncedBuffer) {
  Shared sh;
  initialized_with_buffer(sh, 1);
  emu::restart_sp();
  // The SP must be up again before the next command, or the answer would say nothing about the
  // buffer.
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  EXPECT_EQ(command(emu::kIarCmdCalcCmac), emu::kIarStatusNoBuffer);
  EXPECT_EQ(emu::sp_iar_state(), 1u) << "the state is kept in storage";
}

TEST_F(IarService, ScriptedRepliesChangeOnlyTheirCommand) {
  emu::ReplyOverride refuse;
  refuse.word0 = 0x77;
  emu::override_next_iar_replies(emu::kIarCmdInit, 1, refuse);
  // The override is queued for INIT alone, so this command gets its normal answer and leaves the
  // override in place.
  EXPECT_EQ(command(emu::kIarCmdGetStatus), emu::kIarStatusSuccess);
  EXPECT_EQ(command(emu::kIarCmdInit), 0x77u);
  EXPECT_EQ(emu::sp_iar_state(), 1u) << "the service acted on it";
  emu::ReplyOverride short_reply;
  // Two bytes cannot hold the 4-byte status word, so iar_send_cmd reports -EFAULT instead of a
  // status.
  short_reply.size = 2;
  emu::override_next_iar_replies(emu::kIarCmdGetStatus, 1, short_reply);
  uint32_t id = emu::kIarCmdGetStatus, status = 0;
  EXPECT_EQ(vekar::iar_send_cmd("GET_STATUS", &id, 4, &status, nullptr), -EFAULT);
}

}  // namespace
