// The emulated SP kernel's load command, driven with hand-made requests: each
// check with its SP error code, the CMAC in every reply, and the loaded-app
// list of the control API.
#include <errno.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app_load_fixture.h"

namespace {

using namespace app_load_test;

// Sends load requests to the emulated SP kernel and compares the code and CMAC in its replies. An
// Exchange describes one request, its defaults being a well-formed one and its fields the ways to
// depart from that. exchange() carries it out from buffer to reply and undoes its own setup, but
// an app it loaded stays loaded. The cases therefore run in a fixed order against one SP, and the
// checks after the loop rely on the single load that succeeded.
struct Exchange {
  Bytes image;
  std::string name = "handmade";
  uint32_t req_size = 52;
  uint32_t dma_offset = 8;
  bool lock = true;
  bool leave_sync_open = false;
  std::function<void(vekar_load_app_cmd&)> edit = nullptr;  // changes to the request
};

struct Reply {
  int rc = 0;
  int32_t code = 1;
  Bytes cmac;
};

Reply exchange(const Exchange& x) {
  // Also the upper limit for app_buf_size: the case that claims 0x40001 is one byte too many and
  // is refused.
  const uint32_t size = 0x40000;
  int32_t fd = -1;
  auto* buf = static_cast<uint8_t*>(vekar_ion_alloc_ex(size, &fd, 0));
  EXPECT_NE(buf, nullptr);
  vekar_sync_start(fd);
  memcpy(buf, x.image.data(), x.image.size());
  // Ends the CPU's access before the SP is asked to load. Left open, the load is refused with
  // kSpLoadCpuAccessOpen.
  if (!x.leave_sync_open) vekar_sync_end(fd);
  vekar_client_info info{"sp_kernel", nullptr};
  vekar_client* client = vekar_register_client(&info);
  EXPECT_NE(client, nullptr);
  if (x.lock) {
    EXPECT_EQ(vekar_lock_ion_buffer("sp_kernel", fd), 0);
  }
  // Zeroed, so the request's cmac field stays zero unless edit fills it; the case with IAR on and
  // no CMAC sent relies on this. req_size must not exceed these 60 bytes.
  uint8_t raw[60] = {};
  auto* req = reinterpret_cast<vekar_load_app_cmd*>(raw);
  req->cmd_id = VEKAR_CMD_LOAD_APP;
  req->image_size = static_cast<uint32_t>(x.image.size());
  req->app_buf = reinterpret_cast<uintptr_t>(buf);
  // strncpy pads a short name with zeros but adds no terminator when the name fills the field.
  strncpy(req->ch_name, x.name.c_str(), sizeof(req->ch_name));
  req->app_buf_size = size;
  // Runs after the fields are filled, so a case can override any of them.
  if (x.edit) x.edit(*req);
  vekar_dma_info_table table = {{{fd, x.dma_offset}, {-1, 0}, {-1, 0}, {-1, 0}}};
  uint8_t resp[20] = {};
  Reply r;
  r.rc = vekar_client_send_modified_command(client, raw, x.req_size, resp, sizeof(resp), &table, 2000);
  // Copied whatever rc says. resp starts as zeros and code 0 means loaded, so the code counts only
  // together with an rc of 20: 4 bytes of code and 16 of CMAC.
  memcpy(&r.code, resp, 4);
  r.cmac.assign(resp + 4, resp + 20);
  // Closes the access left open above, so that the buffer is not freed with a start still
  // unmatched.
  if (x.leave_sync_open) vekar_sync_end(fd);
  if (x.lock) vekar_unlock_ion_buffer("sp_kernel", fd);
  vekar_unregister_client(client);
  vekar_ion_free_ex(buf, size, fd, 0);
  return r;
}

TEST(SpKernelLoad, ChecksAndTheirCodes) {
  const Bytes image = vekar_test::build_app_image({.label = "handmade"});
  const Bytes cmac = sp_cmac_of(image);
  // Expected where the request is malformed or the image is no ELF. Later refusals, such as a
  // missing lock, already carry the image's CMAC.
  const Bytes zero(16, 0);
  const Bytes junk(0x1000, 0x33);
  struct Case {
    const char* what;
    Exchange x;
    int sp_iar_state;
    int32_t code;
    const Bytes* cmac;
  } cases[] = {
      {"short request", {.image = image, .req_size = 48}, 0, emu::kSpErrorBadRequest, &zero},
      {"entry 0 not at app_buf", {.image = image, .dma_offset = 4}, 0, emu::kSpErrorBadRequest, &zero},
      {"name of 16 characters", {.image = image, .name = std::string(16, 'n')}, 0, emu::kSpErrorBadRequest, &zero},
      {"empty name", {.image = image, .name = ""}, 0, emu::kSpErrorBadRequest, &zero},
      {"image of 0 bytes", {.image = image, .edit = [](auto& r) { r.image_size = 0; }}, 0, emu::kSpErrorBadRequest,
       &zero},
      {"image beyond app_buf_size", {.image = image, .edit = [](auto& r) { r.app_buf_size = r.image_size - 1; }}, 0,
       emu::kSpErrorBadRequest, &zero},
      {"app_buf_size beyond the buffer", {.image = image, .edit = [](auto& r) { r.app_buf_size = 0x40001; }}, 0,
       emu::kSpErrorBadRequest, &zero},
      {"not locked", {.image = image, .lock = false}, 0, emu::kSpLoadNotLocked, &cmac},
      {"CPU access open", {.image = image, .leave_sync_open = true}, 0, emu::kSpLoadCpuAccessOpen, &cmac},
      {"no ELF image", {.image = junk}, 0, emu::kSpLoadNotArmElf, &zero},
      {"end of life", {.image = image}, 7, emu::kSpLoadEndOfLife, &cmac},
      {"a built-in app's name", {.image = image, .name = "cryptoapp"}, 0, emu::kSpLoadAlreadyLoaded, &cmac},
      {"IAR on, no CMAC sent", {.image = image}, 3, emu::kSpLoadIarError, &cmac},
      {"IAR on, its CMAC sent",
       {.image = image, .edit = [&cmac](auto& r) { memcpy(r.cmac, cmac.data(), 16); }}, 3, 0, &cmac},
      {"loaded already", {.image = image}, 0, emu::kSpLoadAlreadyLoaded, &cmac},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so the states 7 and 3 do not carry over.
    set_sp_iar_state(c.sp_iar_state);
    Reply r = exchange(c.x);
    // A refusal is still a full reply: the error is in its code, not in the result of the send.
    EXPECT_EQ(r.rc, 20) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.cmac, *c.cmac) << c.what;
  }
  auto loaded = emu::loaded_apps();
  // "cryptoapp" was refused as already loaded, yet built-in apps are not in this list.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, "handmade");
  EXPECT_EQ(loaded[0].id, emu::app_identifier("handmade"));
  EXPECT_EQ(loaded[0].image_size, image.size());
  EXPECT_EQ(loaded[0].app_buf_size, 0x40000u);
  EXPECT_EQ(Bytes(loaded[0].cmac.begin(), loaded[0].cmac.end()), cmac);
  EXPECT_EQ(round_trip("handmade", {9, 8, 7}), Bytes({9, 8, 7}));
}

// The file offset and size of an image's program header i's segment.
size_t segment_offset(const Bytes& image, int i) {
  uint32_t offset;
  memcpy(&offset, image.data() + 52 + 32 * i + 4, 4);
  return offset;
}
size_t segment_size(const Bytes& image, int i) {
  uint32_t size;
  memcpy(&size, image.data() + 52 + 32 * i + 16, 4);
  return size;
}

Bytes with_byte_flipped(Bytes image, size_t at) {
  image.at(at) ^= 1;
  return image;
}

// The SP loads, and computes a CMAC for, only an image its vendor signed
// whose segments are the ones its hash segment lists; at both levels of a
// double-signed image. Refused: -14 and no CMAC, before the IAR check.
TEST(SpKernelLoad, OnlyAuthenticImagesLoadAndGetACmac) {
  const Bytes zero(16, 0);
  const Bytes image = vekar_test::build_app_image({.label = "authentic"});
  Bytes other_key, unsigned_image, inner_other_key;
  {
    vekar_test::ScopedSigningKey other(vekar_test::random_vendor_key());
    other_key = vekar_test::build_app_image({.label = "authentic"});
    inner_other_key = vekar_test::build_app_image({.label = "inner"});
  }
  {
    vekar_test::ScopedSigningKey none(std::nullopt);
    unsigned_image = vekar_test::build_app_image({.label = "authentic"});
  }
  const Bytes inner = vekar_test::build_app_image({.label = "inner"});
  const Bytes wrapped = vekar_test::wrap_double_signed(inner);
  const size_t inner_code_at = segment_offset(wrapped, 1) + segment_offset(inner, 2);
  const size_t hash_at = segment_offset(image, 1), code_at = segment_offset(image, 2);
  const size_t hash_end = hash_at + segment_size(image, 1);
  // Segment 4's memory size (p_memsz, in the headers segment).
  const size_t memsz_at = 52 + 32 * 4 + 20;
  struct Case {
    const char* what;
    Bytes image;
    int32_t code;
  } cases[] = {
      {"signed by the vendor", image, 0},
      {"a code byte changed", with_byte_flipped(image, code_at + 100), emu::kSpLoadNotAuthentic},
      {"a program header changed", with_byte_flipped(image, memsz_at), emu::kSpLoadNotAuthentic},
      {"a listed hash changed", with_byte_flipped(image, hash_at + 40), emu::kSpLoadNotAuthentic},
      {"the signature changed", with_byte_flipped(image, hash_end - 1), emu::kSpLoadNotAuthentic},
      {"signed with another key", other_key, emu::kSpLoadNotAuthentic},
      {"unsigned", unsigned_image, emu::kSpLoadNotAuthentic},
      {"double signed by the vendor", wrapped, 0},
      {"double signed, an inner code byte changed", with_byte_flipped(wrapped, inner_code_at + 100),
       emu::kSpLoadNotAuthentic},
      {"double signed, the inner image signed with another key", vekar_test::wrap_double_signed(inner_other_key),
       emu::kSpLoadNotAuthentic},
  };
  int n = 0;
  for (int sp_iar_state : {0, 3}) {
    set_sp_iar_state(sp_iar_state);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", SP IAR state " + std::to_string(sp_iar_state));
      // The CMAC the SP computes for the authentic image sent with it (IAR on).
      const Bytes cmac = c.code == 0 ? sp_cmac_of(c.image) : zero;
      Reply r = exchange({.image = c.image, .name = "auth" + std::to_string(n++), .edit = [&cmac](auto& req) {
                            memcpy(req.cmac, cmac.data(), 16);
                          }});
      EXPECT_EQ(r.rc, 20);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.cmac, cmac);
    }
  }
  EXPECT_EQ(emu::loaded_apps().size(), 4u) << "the two authentic images in each state";
}

}  // namespace
