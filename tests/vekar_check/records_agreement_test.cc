// vekar-check states the control device's records and codes on its own
// (tools/vekar-check/records.h), so that it checks a driver against the
// interface as written rather than against the library's header. The two
// statements must agree, field by field: offsets, sizes and every code.
#include <gtest/gtest.h>
#include <stddef.h>

#include <cstdint>
#include <type_traits>

#include "../../tools/vekar-check/records.h"
#include "vekar/vekar_driver.h"

namespace {

struct field_pair {
  const char* name;
  size_t check_offset, driver_offset;
  size_t check_size, driver_size;
};

#define VEKAR_FIELD(check_rec, driver_rec, field)                                              \
  field_pair {                                                                                 \
    #driver_rec "." #field, offsetof(vekar_check::check_rec, field), offsetof(driver_rec, field), \
        sizeof(vekar_check::check_rec::field), sizeof(driver_rec::field)                       \
  }

TEST(RecordsAgreement, CheckersRecordsMatchTheDriverHeaderFieldByField) {
  const field_pair fields[] = {
      VEKAR_FIELD(name_cmd, vekar_name_cmd, ch_name),
      VEKAR_FIELD(link_state_cmd, vekar_link_state_cmd, event_id),
      VEKAR_FIELD(link_state_cmd, vekar_link_state_cmd, wait),
      VEKAR_FIELD(link_state_cmd, vekar_link_state_cmd, cmd_ret),
      VEKAR_FIELD(link_state_cmd, vekar_link_state_cmd, reserved),
      VEKAR_FIELD(message_cmd, vekar_message_cmd, ch_name),
      VEKAR_FIELD(message_cmd, vekar_message_cmd, timeout_ms),
      VEKAR_FIELD(message_cmd, vekar_message_cmd, buffer_size),
  };
  for (const field_pair& f : fields) {
    EXPECT_EQ(f.check_offset, f.driver_offset) << f.name;
    EXPECT_EQ(f.check_size, f.driver_size) << f.name;
  }
  EXPECT_EQ(sizeof(vekar_check::name_cmd), sizeof(vekar_name_cmd));
  EXPECT_EQ(sizeof(vekar_check::link_state_cmd), sizeof(vekar_link_state_cmd));
  EXPECT_EQ(sizeof(vekar_check::message_cmd), sizeof(vekar_message_cmd));
  // Signedness too: the link state's result field is signed on both sides.
  EXPECT_TRUE(std::is_signed_v<decltype(vekar_check::link_state_cmd::cmd_ret)>);
  EXPECT_TRUE(std::is_signed_v<decltype(vekar_link_state_cmd::cmd_ret)>);
}

TEST(RecordsAgreement, CheckersCodesAreTheDriverHeadersAndItsUnknownOnesAreNone) {
  const struct {
    const char* name;
    uint32_t check, driver;
  } codes[] = {
      {"link state", vekar_check::kLinkState, VEKAR_IOCTL_LINK_STATE},
      {"register", vekar_check::kRegister, VEKAR_IOCTL_REGISTER_CH},
      {"unregister", vekar_check::kUnregister, VEKAR_IOCTL_UNREGISTER_CH},
      {"is server connected", vekar_check::kIsServerConnected, VEKAR_IOCTL_IS_SERVER_CONNECTED},
      {"send message", vekar_check::kSendMessage, VEKAR_IOCTL_SEND_MESSAGE},
      {"get message", vekar_check::kGetMessage, VEKAR_IOCTL_GET_MESSAGE},
  };
  for (const auto& c : codes) EXPECT_EQ(c.check, c.driver) << c.name;
  // The probes for an unknown command sit just outside the driver's numbers.
  const uint32_t first = _IOC_NR(VEKAR_IOCTL_LINK_STATE), last = _IOC_NR(VEKAR_IOCTL_ENABLE_SSR);
  for (uint32_t unknown : {vekar_check::kUnknownBelow, vekar_check::kUnknownAbove}) {
    EXPECT_EQ(_IOC_TYPE(unknown), static_cast<uint32_t>(VEKAR_IOC_TYPE));
    EXPECT_TRUE(_IOC_NR(unknown) == first - 1 || _IOC_NR(unknown) == last + 1) << std::hex << unknown;
  }
}

}  // namespace
