// Loading apps into the emulated SP: what crosses the driver, the loaded-app
// property, the app served on its channel, and the IAR checks around it.
#include <errno.h>
#include <gtest/gtest.h>

#include <string>

#include "app_load_fixture.h"

namespace {

using namespace app_load_test;

// Loads apps from files and from memory into the emulated SP, then inspects the recorded driver
// commands, the buffer locks, the properties and the IAR record files. The fixture installs the
// sample images and empties the command log, so the requests counted belong to the test. A load
// that passes the library's checks and the pre-load hook sends one request with the name, the
// image size and the CMAC; the SP's answer goes through the post-load hook, and success sets the
// app's property to 1. IarLoad turns IAR on for both sides and stores the image hash, leaving the
// CMAC to each test.
const std::string kApp1 = kImageDir + "/sampleapp1.sig";
const std::string kApp2 = kImageDir + "/sampleapp2.sig";

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    install_sample_images();
    // Cleared last, because some tests expect a completely empty log after their refused loads.
    emu::clear_command_log();
  }
};

TEST_F(Load, WithoutIarTheAppLoadsOnceAndIsServedOnItsChannel) {
  const Bytes image = sample_image("sampleapp1.sig");
  ASSERT_EQ(vekar_load_app("sampleapp1", kApp1.c_str()), 0);
  EXPECT_EQ(prop("vendor.vekar.load.sampleapp1"), "1");
  auto sent = load_requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& req = sent[0];
  ASSERT_EQ(req.payload.size(), 52u);
  EXPECT_EQ(le32(req.payload, 0), VEKAR_CMD_LOAD_APP);
  EXPECT_EQ(le32(req.payload, 4), image.size());
  EXPECT_EQ(request_name(req), "sampleapp1");
  EXPECT_EQ(request_cmac(req), Bytes(16, 0));
  EXPECT_GE(req.dma_fds[0], 0);
  // Byte 8 of the payload is the place of the app buffer's address, which the descriptor in slot 0
  // belongs to; the other three slots stay unused at -1.
  EXPECT_EQ(req.dma_offsets[0], 8u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(req.dma_fds[i], -1);
  EXPECT_EQ(req.timeout_ms, 9000u);
  // The buffer stays locked to the SP kernel, holding the image.
  auto locks = emu::dma_locks();
  ASSERT_EQ(locks.size(), 1u);
  // The lock covers the whole app buffer, image and swap space together, which is the size sent at
  // byte 32 and not the image size at byte 4.
  EXPECT_EQ(locks[0].size, le32(req.payload, 32));
  EXPECT_EQ(emu::read_locked_buffer("sp_kernel", locks[0].fd, 0, image.size()), image);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kLibTag, "[vekar_load_app] Version 4.0.\n");
  EXPECT_LOG(ANDROID_LOG_INFO, kIarTag, "[iar_handle_pre_app_load] IAR is NOT Activated.\n");

  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(round_trip("sampleapp1", hello), hello);
  auto loaded = emu::loaded_apps();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, "sampleapp1");
  EXPECT_EQ(loaded[0].id, emu::app_identifier("sampleapp1"));
  EXPECT_TRUE(vekar_is_app_loaded_by_uuid(emu::app_identifier("sampleapp1")));
  EXPECT_FALSE(vekar_is_app_loaded_by_uuid(emu::app_identifier("sampleapp2")));

  // Loaded: refused before anything reaches the driver.
  emu::clear_command_log();
  EXPECT_EQ(vekar_load_app("sampleapp1", kApp1.c_str()), -ENOEXEC);
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[vekar_load_app_from_buffer] Load App [sampleapp1] is ALREADY LOADED\n");
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[vekar_load_app] Failed to load app sampleapp1, ret: -8.");
  EXPECT_TRUE(emu::command_log().empty());

  // The properties reset without an SP restart: the SP refuses.
  EXPECT_EQ(vekar_reset_all_app_loaded_prop(), 0);
  EXPECT_EQ(prop("vendor.vekar.load.sampleapp1"), "0");
  EXPECT_LOG(ANDROID_LOG_DEBUG, kLibTag, "[prop_list_callback] reset prop [vendor.vekar.load.sampleapp1].\n");
  EXPECT_EQ(vekar_load_app("sampleapp1", kApp1.c_str()), emu::kSpLoadAlreadyLoaded);
  // A load refused by the SP does not set the property, even though the SP still holds the app
  // from the first load.
  EXPECT_EQ(prop("vendor.vekar.load.sampleapp1"), "0");

  // After a restart and a reset the app loads again; the restart forgot it.
  emu::restart_sp();
  // The restarted SP has to be up again before it can be asked for its apps or given a new one.
  ASSERT_TRUE(emu::wait_booted(std::chrono::seconds(5)));
  EXPECT_TRUE(emu::loaded_apps().empty());
  EXPECT_FALSE(vekar_is_app_loaded_by_uuid(emu::app_identifier("sampleapp1")));
  EXPECT_TRUE(round_trip("sampleapp1", hello).empty());
  EXPECT_EQ(vekar_reset_all_app_loaded_prop(), 0);
  EXPECT_EQ(vekar_load_app("sampleapp1", kApp1.c_str()), 0);
  EXPECT_EQ(prop("vendor.vekar.load.sampleapp1"), "1");
  EXPECT_EQ(round_trip("sampleapp1", hello), hello);
}

// The swap size as the program headers of the image (the inner one of a
// double-signed image) give it, computed here from the raw bytes.
uint32_t swap_size_from_layout(const Bytes& outer) {
  auto u16 = [](const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); };
  auto u32 = [](const uint8_t* p) {
    // The top byte is cast before the shift, since a value of 0x80 or more shifted by 24 does not
    // fit a signed int.
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
  };
  // Offsets are those of a 32-bit ELF: e_phoff at 28 and e_phnum at 44, then 32-byte program
  // headers with p_offset at 4, p_filesz at 16, p_memsz at 20 and p_flags at 24.
  const uint8_t* elf = outer.data();
  if (u16(elf + 44) < 5) {  // double signed: the inner image is the type-1 segment with flags 0x08000005
    for (uint32_t i = 0; i < u16(elf + 44); ++i) {
      const uint8_t* ph = elf + u32(elf + 28) + 32 * i;
      if (u32(ph) == 1 && u32(ph + 24) == 0x08000005) elf = outer.data() + u32(ph + 4);
    }
  }
  uint32_t swap = 0;
  for (uint32_t i = 0; i < u16(elf + 44); ++i) {
    const uint8_t* ph = elf + u32(elf + 28) + 32 * i;
    // A segment with more bytes in the file than in memory is counted by its file size.
    const uint32_t m = std::max(u32(ph + 16), u32(ph + 20));
    // Adds 16 bytes for each whole KiB and 16 more, then rounds up to whole pages. For m = 0x5000
    // that is 0x5000 + 16 * 21 = 0x5150, so 0x6000; even an empty segment takes a page.
    swap += (m + 16 * (m / 1024 + 1) + 4095) / 4096 * 4096;
  }
  return swap;
}

TEST_F(Load, DoubleSignedAppGetsABufferForItsInnerImage) {
  const Bytes image = sample_image("sampleapp2.sig");
  ASSERT_LT(image[44], 5) << "the sample app is double signed";
  ASSERT_EQ(vekar_load_app("sampleapp2", kApp2.c_str()), 0);
  auto sent = load_requests();
  ASSERT_EQ(sent.size(), 1u);
  const uint32_t swap = swap_size_from_layout(image);
  EXPECT_GT(swap, 0u);
  // Image plus swap, rounded up to 64 KiB; the mask also drops everything from 8 MiB up. An image
  // of 0x20000 with swap 0x9000 gives 0x38FFF, masked to 0x30000.
  EXPECT_EQ(le32(sent[0].payload, 32), (image.size() + 0xFFFF + swap) & 0x7F0000);
  EXPECT_EQ(le32(sent[0].payload, 32) % 0x10000, 0u);
}

class IarLoad : public Load {
 protected:
  void SetUp() override {
    // This override hides the base SetUp, which must be called by hand or the images are not
    // installed.
    Load::SetUp();
    set_iar_state(3);
    // The library and the SP keep separate states. With both at 3 the hooks look up the records
    // and the SP checks the CMAC it is sent.
    set_sp_iar_state(3);
    image_ = sample_image("sampleapp1.sig");
    Bytes hash = sha256(image_);
    ASSERT_EQ(iar_db_store_image_hash("sampleapp1", hash.data(), 32, true), 0);
  }
  void store_cmac(const Bytes& cmac) { ASSERT_EQ(iar_db_store_image_cmac("sampleapp1", cmac.data(), 16), 0); }
  Bytes image_;
};

TEST_F(IarLoad, StoredCmacTravelsWithTheRequest) {
  // The CMAC that the emulated SP calculates for this image, so its own check passes and the
  // post-load hook has nothing to store.
  const Bytes cmac = sp_cmac_of(image_);
  store_cmac(cmac);
  ASSERT_EQ(vekar_load_app("sampleapp1", kApp1.c_str()), 0);
  auto sent = load_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(request_cmac(sent[0]), cmac);
  EXPECT_LOG(ANDROID_LOG_DEBUG, kIarTag, "[iar_handle_post_app_load] no IAR error, resp_error [0x0]");
}

TEST_F(IarLoad, ChangedImageIsRefusedBeforeAnythingIsSent) {
  store_cmac(sp_cmac_of(image_));
  Bytes changed = image_;
  changed[changed.size() / 2] ^= 0x01;
  const std::string path = kImageDir + "/changed/sampleapp1.sig";
  mkdir((kImageDir + "/changed").c_str(), 0755);
  ASSERT_TRUE(vekar_test::write_file(path, changed));
  EXPECT_EQ(vekar_load_app("sampleapp1", path.c_str()), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kIarTag,
             "[iar_handle_pre_app_load] sampleapp1: Calculated hash different stored hash, app will not be loaded");
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[vekar_load_app_from_buffer] IAR handle pre-app load failed: -22");
  EXPECT_TRUE(load_requests().empty());
  EXPECT_EQ(commands_on(VEKAR_IOCTL_REGISTER_CH, "sp_kernel"), 0u);
  EXPECT_TRUE(emu::dma_locks().empty());
  EXPECT_EQ(vekar_test::read_file(kPersist + "sampleapp1.hsh.new"), sha256(changed));
  EXPECT_EQ(vekar_test::read_file(kPersist + "sampleapp1.hsg"), hash_segment_of(changed));
  EXPECT_EQ(prop("vendor.vekar.load.sampleapp1"), "<unset>");
}

TEST_F(IarLoad, PlaceholderCmacIsReplacedByTheSpsAfterAnIarError) {
  store_cmac(Bytes(16, 0xA5));
  // The hash matches, so the pre-load hook passes the placeholder on. The SP finds it wrong and
  // answers -15 with its own CMAC, which the post-load hook stores.
  EXPECT_EQ(vekar_load_app("sampleapp1", kApp1.c_str()), emu::kSpLoadIarError);
  EXPECT_EQ(vekar_test::read_file(kPersist + "sampleapp1.mac"), sp_cmac_of(image_));
  EXPECT_LOG(ANDROID_LOG_INFO, kIarTag, "[iar_handle_post_app_load] cmac mismatch, store new cmac for [sampleapp1]");
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[vekar_load_app_from_buffer] Load App error_code from SP [-15].\n");
  EXPECT_FALSE(vekar_is_app_loaded("sampleapp1"));
  // Nothing is stored in between: the retry succeeds with the CMAC recorded by the failed load.
  EXPECT_EQ(vekar_load_app("sampleapp1", kApp1.c_str()), 0);
  auto sent = load_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(request_cmac(sent[1]), sp_cmac_of(image_));
}

// An image of 0x100000 bytes (the sample app and zeros after it) loads; one
// byte more is refused, from a file and from memory.
TEST_F(Load, OneMebibyteIsTheLimit) {
  Bytes image = sample_image("sampleapp1.sig");
  // The zeros follow the sample app and leave its headers as they were, so only the file size
  // changes.
  image.resize(0x100000, 0);
  const std::string path = kImageDir + "/bigapp.sig";
  ASSERT_TRUE(vekar_test::write_file(path, image));
  EXPECT_EQ(vekar_load_app("bigapp", path.c_str()), 0);
  image.push_back(0);
  ASSERT_TRUE(vekar_test::write_file(path, image));
  // A fresh name, since "bigapp" is loaded by now and could be refused for that instead of its
  // size.
  EXPECT_EQ(vekar_load_app("bigapp2", path.c_str()), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[vekar_load_app] file_size [1048577] > 1048576 KB.\n");
  EXPECT_EQ(vekar_load_app_from_buffer("bigapp2", "bigapp", image.data(), image.size()), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[vekar_load_app_from_buffer] image_size [1048577] > 1048576 KB.\n");
  EXPECT_EQ(load_requests().size(), 1u);
}

TEST_F(Load, NamesEqualInTheirFirst13CharactersShareAProperty) {
  const Bytes image = sample_image("sampleapp1.sig");
  ASSERT_EQ(vekar_load_app_from_buffer("abcdefghijklm_first", "sampleapp1", image.data(), image.size()), 0);
  EXPECT_EQ(prop("vendor.vekar.load.abcdefghijklm"), "1");
  // The second app was never loaded. The property name keeps 13 characters of the app name, so
  // both names read the same property, and the load below is refused without a request.
  EXPECT_TRUE(vekar_is_app_loaded("abcdefghijklm_second"));
  EXPECT_EQ(vekar_load_app_from_buffer("abcdefghijklm_second", "sampleapp1", image.data(), image.size()),
            -ENOEXEC);
  auto sent = load_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(request_name(sent[0]), "abcdefghijklm_f") << "the request carries 15 characters";
  // The SP knows the app by the 15 characters of the request, so its channel has the cut name too.
  EXPECT_EQ(round_trip("abcdefghijklm_f", {1, 2, 3}), Bytes({1, 2, 3}));
}

TEST_F(Load, FileRefusals) {
  struct Case {
    std::string path;
    int result;
    std::string message;
  } cases[] = {
      {"/nonexistent/app.sig", -EINVAL, "[vekar_load_app] file [/nonexistent/app.sig] not exist.\n"},
      {kImageDir, -EINVAL,
       "[vekar_load_app] path [/vendor/firmware_mnt/image] is a directory, expecting a regular file.\n"},
      {"/dev/null", -EINVAL, "[vekar_load_app] file path [/dev/null] is NOT a regular file.\n"},
      {kImageDir + "/noext", -EINVAL, "[vekar_load_app] Failed to parse app name from file path.\n"},
  };
  // The file must exist and be regular, or an earlier check would refuse it before its name is
  // parsed.
  ASSERT_TRUE(vekar_test::write_file(kImageDir + "/noext", sample_image("sampleapp1.sig")));
  for (const auto& c : cases) {
    EXPECT_EQ(vekar_load_app("refused", c.path.c_str()), c.result) << c.path;
    EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, c.message);
  }
  EXPECT_EQ(vekar_load_app(nullptr, kApp1.c_str()), -EINVAL);
  EXPECT_EQ(vekar_load_app("x", nullptr), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag, "[vekar_load_app] invalid parameters.\n");
  const Bytes image = sample_image("sampleapp1.sig");
  EXPECT_EQ(vekar_load_app_from_buffer(std::string(32, 'c').c_str(), "x", image.data(), image.size()), -EINVAL);
  EXPECT_LOG(ANDROID_LOG_ERROR, kLibTag,
             "[vekar_load_app_from_buffer] ch_name [" + std::string(32, 'c') + "] too long.\n");
  EXPECT_EQ(vekar_load_app_from_buffer("x", "x", image.data(), 0), -EINVAL);
  // Covers all the refusals above: none of them got as far as a driver command.
  EXPECT_TRUE(emu::command_log().empty());
}

}  // namespace
