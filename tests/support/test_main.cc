// Test main: every test case runs in a process of its own, which captures the
// system log, enters a fresh sandbox and powers the emulated SP on before the
// case runs; the image builders sign with the sandbox's vendor key. The
// library's process-wide state and the emulator's SP start fresh for each
// case, so no case sees what another left behind.
//
// One selected case (ctest's runs, a death test's child, a --gtest_filter
// naming one case) runs in this process. Several (a binary run by hand, a
// filter with a pattern) are run one after another, each in a child forked
// from this process before it has entered a sandbox or started a thread; the
// child runs GoogleTest with a filter that names its case only, and this
// process reports which cases failed.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <vekar_base/unique_fd.h>

#include "emu/control.h"
#include "emu/sandbox.h"
#include "image_signature.h"
#include "run_command.h"
#include "vekar_platform/log_capture.h"

namespace {

// Runs the selected cases in this process, in a fresh sandbox.
int run_here() {
  vekar_platform::log_set_capture(true);
  emu::sandbox::Options options;
  // The real-kernel lane: the case's own `vekar-emu run`s serve real nodes
  // from inside this sandbox.
  options.kernel_cuse = vekar_test::kernel_lane();
  if (int rc = emu::sandbox::enter(options); rc != 0) {
    fprintf(stderr, "cannot enter the sandbox (%d)\n", rc);
    return 1;
  }
  emu::power_on();
  vekar_test::set_signing_key(emu::vendor_key());
  return RUN_ALL_TESTS();
}

// The full names of the cases the command line selects, as GoogleTest's own
// listing gives them (its filter and disabled cases applied): the
// listing runs in a child whose standard output comes back on a pipe.
bool selected_cases(std::vector<std::string>* names) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  vekar::unique_fd read_end(fds[0]), write_end(fds[1]);
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(write_end.get(), STDOUT_FILENO);
    GTEST_FLAG_SET(list_tests, true);
    GTEST_FLAG_SET(output, "");
    const int rc = RUN_ALL_TESTS();
    fflush(stdout);
    _exit(rc);
  }
  write_end.reset();
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(read_end.get(), chunk, sizeof(chunk))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  // "Suite.  # TypeParam = ..." starts a suite; "  Case  # GetParam() = ..."
  // is one of its cases.
  std::string suite;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    if (line[0] != ' ') {
      suite = line.substr(0, line.find(' '));
    } else {
      const size_t first = line.find_first_not_of(' ');
      if (first == std::string::npos) continue;
      names->push_back(suite + line.substr(first, line.find(' ', first) - first));
    }
  }
  return true;
}

// Runs one case in a child of its own; true when it passed.
bool run_in_child(const std::string& name) {
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "cannot start a process for %s: %s\n", name.c_str(), strerror(errno));
    return false;
  }
  if (pid == 0) {
    GTEST_FLAG_SET(filter, name);
    GTEST_FLAG_SET(output, "");
    fflush(stdout);
    _exit(run_here());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status)) fprintf(stderr, "%s: its process ended by signal %d\n", name.c_str(), WTERMSIG(status));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  std::vector<std::string> names;
  if (!selected_cases(&names)) {
    fprintf(stderr, "cannot list the selected test cases\n");
    return 1;
  }
  if (names.size() <= 1) return run_here();
  std::vector<std::string> failed;
  for (const std::string& name : names) {
    if (!run_in_child(name)) failed.push_back(name);
  }
  printf("%zu cases, each in a process of its own: %zu passed, %zu failed\n", names.size(),
         names.size() - failed.size(), failed.size());
  for (const std::string& name : failed) printf("  FAILED %s\n", name.c_str());
  return failed.empty() ? 0 : 1;
}
