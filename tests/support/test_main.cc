// Test main: every test process captures the system log, enters a fresh
// sandbox and powers the emulated SP on before any test runs.
#include <gtest/gtest.h>
#include <stdio.h>

#include "emu/control.h"
#include "emu/sandbox.h"
#include "vekar_platform/log_capture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vekar_platform::log_set_capture(true);
  emu::sandbox::Options options;
  if (int rc = emu::sandbox::enter(options); rc != 0) {
    fprintf(stderr, "cannot enter the sandbox (%d)\n", rc);
    return 1;
  }
  emu::power_on();
  return RUN_ALL_TESTS();
}
