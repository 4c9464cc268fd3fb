// A channel name that another process of the sandbox holds: the library
// retries its registration for about 60 s, and vekarctl says what it waits
// for after a second and what the refusal meant.
#include <gtest/gtest.h>

#include <string>

#include "ctl_run.h"

namespace {

using ctl_test::contains;

TEST(VekarctlHeldName, SendOnANameAnotherProcessServesSaysWhy) {
  const std::string ctl = vekar_test::vekarctl_command();
  const std::string emu = vekar_test::vekar_emu_command();
  ctl_test::Output r = ctl_test::run_split(
      vekar_test::vekar_emu_shell("held-name", ctl + " serve held >/dev/null & " + "until " + emu +
                                                   " ctl request held 01 >/dev/null 2>&1; do sleep 0.01; done; " +
                                                   ctl + " send held 01; echo \"send: $?\"; kill %1"));
  EXPECT_TRUE(contains(r.out, "send: 1\n")) << r.out;
  EXPECT_TRUE(contains(r.err, "vekarctl: waiting to register on held: another process holds it (the driver is "
                              "asked again for up to 60 s) ...\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "vekarctl: send: vekar_register_client: cannot register a client on held: another "
                              "process holds its registration (a client or server of the name; the driver refused "
                              "it for 60 s)\n"))
      << r.err;
}

}  // namespace
