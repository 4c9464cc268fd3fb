// vekarctl's event, ssr-state and wait-link-up commands under the emulator.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

namespace {

struct RunResult {
  int status;
  std::string out;
};

RunResult run(const std::string& args) {
  // Under AddressSanitizer the emulator's preload library comes before the
  // runtime in the library list, which the runtime accepts when told so.
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string env = std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (asan != nullptr ? std::string(":") + asan : "");
  const std::string cmd = env + " " VEKAR_BUILD_DIR "/tools/vekar-emu run -- " VEKAR_BUILD_DIR "/tools/vekarctl " + args + " 2>&1";
  RunResult r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(EventCommands, ReportWhatTheLibraryAnswers) {
  struct Case {
    const char* args;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"event query 0", 0, "event 0 is signalled"},  // the SP signals it at boot
      {"event query 1", 0, "event 1 is not signalled"},
      {"event signal 2", 0, "event 2 signalled"},
      {"event wait 0 5", 0, "event 0 signalled"},
      {"event wait 1", 1, "vekarctl: event wait: error -110"},
      {"ssr-state on", 0, "device crash on SP restart on"},
      {"ssr-state off", 0, "device crash on SP restart off"},
      {"wait-link-up", 0, "SP link is up"},
      {"event query", 2, ""},
      {"event query -1", 2, ""},
      {"event signal 1 5", 2, ""},
      {"event poke 1", 2, ""},
      {"ssr-state maybe", 2, ""},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ":\n" << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << c.args << ":\n" << r.out;
  }
}

}  // namespace
