#include "fault_sweep.h"

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <inttypes.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <vekar_base/unique_fd.h>

#include "emu/control.h"

extern char** environ;

namespace vekar_test {
namespace {

constexpr char kStepVariable[] = "VEKAR_FAULT_STEP";

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own
}

struct Step {
  uint32_t code = 0;
  int skip = 0;           // commands of the code served before the failed one
  int spare_fds = 0;      // descriptors the run without a fault left open
};

std::string describe(const Step& s) {
  char text[96];
  snprintf(text, sizeof(text), "command 0x%08" PRIX32 " (its #%d in the flow)", s.code, s.skip + 1);
  return text;
}

constexpr uint32_t kDmaBufSync = 0x40086200;  // DMA_BUF_IOCTL_SYNC

// Checks the invariants every flow keeps, then the flow's own. The failed
// step's sync is the one that may be left unpaired in the emulator's count,
// while the kernel keeps no count of CPU accesses at all: after a failed end
// the flow stops and releases the buffer (its start stays open), and a flow
// that does not look at a start's result ends what it did not start.
void check_run(const SweptFlow& flow, int result, int fds_before, int spare_fds, uint32_t failed_code) {
  const emu::DmaSyncCounts syncs = emu::dma_sync_totals();
  EXPECT_LE(syncs.open + syncs.unmatched_ends, failed_code == kDmaBufSync ? 1u : 0u)
      << "a DMA-buffer sync left open (" << syncs.open << ") or ended unstarted (" << syncs.unmatched_ends << ")";
  EXPECT_LE(open_descriptors(), fds_before + spare_fds) << "descriptors left open";
  if (flow.check) flow.check(result);
}

// Runs one step in this process: the command failed, the flow, the checks.
void run_step(const SweptFlow& flow, const Step& step) {
  if (flow.setup) flow.setup();
  const int fds_before = open_descriptors();
  emu::clear_command_log();
  emu::fail_after(step.code, step.skip, flow.err);
  const int result = flow.run();
  emu::clear_failures();
  SCOPED_TRACE(describe(step));
  check_run(flow, result, fds_before, step.spare_fds, step.code);
}

// Runs the current case again in a process of its own for one step; the
// step's output when it failed, or nothing.
bool run_step_process(const Step& step, std::string* output) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string variable = std::string(kStepVariable) + "=" + std::to_string(step.code) + ":" +
                               std::to_string(step.skip) + ":" + std::to_string(step.spare_fds);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  // A disabled case run by hand is run in its steps too, not skipped there.
  char also_disabled[] = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe, const_cast<char*>(filter.c_str()), also_disabled, nullptr};
  int fds[2];
  if (pipe(fds) != 0) return false;
  vekar::unique_fd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, read_end.get());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) {
    *output = "cannot start the step's process";
    return false;
  }
  char chunk[4096];
  ssize_t n;
  while ((n = read(read_end.get(), chunk, sizeof(chunk))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output->append(chunk, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void fault_sweep(const SweptFlow& flow) {
  if (const char* named = getenv(kStepVariable); named != nullptr) {
    Step step;
    unsigned long code = 0;
    if (sscanf(named, "%lu:%d:%d", &code, &step.skip, &step.spare_fds) != 3) {
      ADD_FAILURE() << "a fault step not understood: " << named;
      return;
    }
    step.code = static_cast<uint32_t>(code);
    run_step(flow, step);
    return;
  }
  // The run without a fault: the commands it sends are the steps.
  if (flow.setup) flow.setup();
  const int fds_before = open_descriptors();
  emu::clear_command_log();
  uint64_t dropped = 0;
  const int result = flow.run();
  const std::vector<emu::CommandRecord> log = emu::command_log(&dropped);
  const int spare_fds = open_descriptors() - fds_before;
  EXPECT_EQ(result, 0) << "the flow fails without a fault";
  EXPECT_EQ(dropped, 0u) << "the flow sends more commands than the log keeps";
  check_run(flow, result, fds_before, spare_fds, 0);
  if (::testing::Test::HasFailure()) return;
  std::vector<Step> steps;
  std::map<uint32_t, int> seen;
  for (const emu::CommandRecord& r : log) {
    const int skip = seen[r.code]++;
    if (!flow.codes.empty() && flow.codes.count(r.code) == 0) continue;
    steps.push_back(Step{r.code, skip, spare_fds});
  }
  EXPECT_FALSE(steps.empty()) << "the flow sends no command to fail";
  for (const Step& step : steps) {
    std::string output;
    if (!run_step_process(step, &output)) {
      constexpr size_t kShown = 6000;
      if (output.size() > kShown) output = "...\n" + output.substr(output.size() - kShown);
      ADD_FAILURE() << "with " << describe(step) << " failed:\n" << output;
    }
  }
}

}  // namespace vekar_test
