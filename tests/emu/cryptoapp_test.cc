// The system service on "cryptoapp": every command answers in its own reply
// size, refusals included, with the codes emu/control.h documents.
#include <gtest/gtest.h>

#include <string>

#include "ap_side.h"
#include "emu/control.h"

namespace {

using namespace emu_test;
// Sends raw word requests to the emulated cryptoapp channel and checks both the size and the
// contents of the replies. The first word of a request is the command and the first word of a
// reply is its status code. Each request goes through ask, which registers the channel just for
// that exchange, while the app's own state, such as written parameters and loaded apps, carries
// over from one request to the next. The tests cover the table of accepted and refused requests,
// the values behind some of them, and what a restart forgets.
constexpr const char* kCh = emu::kCryptoappChannel;

// Pads with zeros up to the size the command expects, so a case spells out only the words that
// matter.
std::vector<uint8_t> sized(std::vector<uint8_t> request, size_t size) {
  request.resize(size);
  return request;
}

std::vector<uint8_t> ask(const std::vector<uint8_t>& request, int* rc) { return exchange(kCh, request, rc); }

TEST(Cryptoapp, RepliesInTheirSizeWithTheirCodes) {
  emu::mark_app_loaded("loaded_app");
  const uint32_t loaded = emu::app_identifier("loaded_app");
  const uint32_t other = emu::app_identifier("other_app");
  const uint32_t ok = 0, bad = emu::kSpErrorBadRequest, unknown = emu::kSpErrorUnknownId,
                 ro = emu::kSpErrorReadOnly, unsupported = emu::kSpErrorUnsupported;
  // The size belongs to the command, not to the outcome: 1003 answers 260 bytes even when it
  // refuses. Its last two words are offset and size, so 512 + 88 = 600 just reaches the end of the
  // item and 512 + 89 = 601 is past it. A 1004 request is 268 bytes, three words and 256 bytes of
  // data, which is why 257 is refused.
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    int size;
    uint32_t word0;
  } cases[] = {
      {"health 0", words({1000, 0}), 64, ok},
      {"health 5", words({1000, 5}), 64, ok},
      {"health 6", words({1000, 6}), 64, bad},
      {"health short", words({1000}), 64, bad},
      {"sysparam version", sized(words({1001, 1}), 16), 8, ok},
      {"sysparam app loaded", sized(words({1001, 4, loaded}), 16), 8, ok},
      {"sysparam app not loaded", sized(words({1001, 4, other}), 16), 8, unknown},
      {"sysparam writable unwritten", sized(words({1001, 31}), 16), 8, ok},
      {"sysparam unknown", sized(words({1001, 32}), 16), 8, unknown},
      {"sysparam short", words({1001, 1}), 8, bad},
      {"sysparam write read-only", sized(words({1002, 4, 1}), 16), 4, ro},
      {"sysparam write unknown", sized(words({1002, 15, 1}), 16), 4, unknown},
      {"sysparam write", sized(words({1002, 16, 1}), 16), 4, ok},
      {"sysdata chunk", words({1003, 1, 0, 0, 512, 88}), 260, emu::kSysdataReadOk},
      {"sysdata past the end", words({1003, 1, 0, 0, 512, 89}), 260, bad},
      {"sysdata chunk 0", words({1003, 1, 0, 0, 0, 0}), 260, bad},
      {"sysdata chunk 257", words({1003, 1, 0, 0, 0, 257}), 260, bad},
      {"sysdata unknown", words({1003, 99, 0, 0, 0, 1}), 260, unknown},
      {"sysdata short", words({1003, 1, 0, 0, 0}), 260, bad},
      {"sysdata write 256", sized(words({1004, 20, 256}), 268), 4, ok},
      {"sysdata write 257", sized(words({1004, 20, 257}), 268), 4, bad},
      {"sysdata write read-only", sized(words({1004, 1, 1}), 268), 4, ro},
      {"sysdata write unknown", sized(words({1004, 32, 1}), 268), 4, unknown},
      {"sysdata write short", words({1004, 20, 1}), 4, bad},
      {"unknown command", words({999}), 4, unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int rc = 0;
    auto reply = ask(c.request, &rc);
    // The size check also catches a missing reply: word gives 0 for an empty one, which would look
    // like the ok code.
    EXPECT_EQ(rc, c.size);
    EXPECT_EQ(word(reply, 0), c.word0);
  }
}

TEST(Cryptoapp, HealthStatusSysparamValuesAndChunks) {
  int rc = 0;
  auto health = ask(words({1000, 3}), &rc);
  EXPECT_EQ(word(health, 1), 3u);  // the check
  EXPECT_EQ(word(health, 2), 1u);  // boots
  auto version = ask(sized(words({1001, 1}), 16), &rc);
  EXPECT_EQ(word(version, 1), emu::kSpFirmwareVersion);
  // The reply is not looked at here; reading parameter 16 back on the next line proves that the
  // write took effect.
  ask(sized(words({1002, 16, 0x12345678, 0}), 16), &rc);
  EXPECT_EQ(word(ask(sized(words({1001, 16}), 16), &rc), 1), 0x12345678u);

  // The read-only item of 600 bytes, in the chunks a reader asks for.
  const auto cert = emu::sp_sysdata(emu::kSysdataDeviceCertificate);
  ASSERT_TRUE(cert.has_value());
  ASSERT_EQ(cert->size(), 600u);
  for (uint32_t offset : {0u, 256u, 512u}) {
    // The last chunk is the remainder, 600 - 512 = 88, because asking past the end is refused.
    const uint32_t size = offset == 512 ? 88 : 256;
    auto reply = ask(words({1003, 1, 0, 0, offset, size}), &rc);
    ASSERT_EQ(rc, 260);
    EXPECT_TRUE(std::equal(reply.begin() + 4, reply.begin() + 4 + size, cert->begin() + offset));
    // The reply stays at 4 + 256 bytes for a short chunk too. After the 88 bytes at offset 512,
    // the remaining 168 must be zero.
    EXPECT_TRUE(std::all_of(reply.begin() + 4 + size, reply.end(), [](uint8_t b) { return b == 0; }));
  }
  // Pins the item's byte pattern at its last index: 599 * 31 + 7 = 18576, which is 144 in the low
  // 8 bits.
  EXPECT_EQ(cert->at(599), static_cast<uint8_t>(599 * 31 + 7));
}

TEST(Cryptoapp, AppLoadedOnlyInTheBootItWasLoadedIn) {
  emu::mark_app_loaded("my_app");
  int rc = 0;
  const auto query = sized(words({1001, 4, emu::app_identifier("my_app")}), 16);
  EXPECT_EQ(error_code(ask(query, &rc)), 0);
  emu::restart_sp();
  // The restart takes time, so the same query is repeated only once the new boot is up.
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(2)));
  EXPECT_TRUE(emu::loaded_apps().empty());
  EXPECT_EQ(error_code(ask(query, &rc)), emu::kSpErrorUnknownId);
  // FNV-1a of the name's bytes.
  EXPECT_EQ(emu::app_identifier(""), 0x811C9DC5u);
  // One round by hand: 0x811C9DC5 xor 0x61 is 0x811C9DA4, and multiplying by the prime 0x01000193
  // modulo 2^32 gives this value. The empty name above has no rounds and leaves the starting
  // value.
  EXPECT_EQ(emu::app_identifier("a"), 0xE40C292Cu);
}

}  // namespace
