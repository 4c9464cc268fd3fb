// libvekar.so exports the channel, messaging and restart-notification names.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Looks each name up as a plain string in the built library, so a function that is hidden or gets
// a mangled C++ name fails here.
TEST(ChannelExports, RegistrationMessagingAndDetectedFlag) {
  void* lib = dlopen(VEKAR_BUILD_DIR "/src/libvekar.so", RTLD_NOW | RTLD_LOCAL);
  // Stops here on failure, since glibc's dlsym takes a null handle as RTLD_DEFAULT and would
  // search the test program itself.
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"vekar_register_client", "vekar_unregister_client", "vekar_client_is_server_connected",
        "vekar_create_shareable_channel", "vekar_client_send_message_sync", "vekar_register_service",
        "vekar_unregister_service", "vekar_server_get_next_request_size", "vekar_server_wait_for_request",
        "vekar_server_send_response", "is_ssr_detected"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  dlclose(lib);
}

}  // namespace
