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
#include "file_faults.h"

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
  bool file = false;      // a file operation, else a driver command
  uint32_t code = 0;      // the command's code
  file_faults::Kind kind = file_faults::Kind::open;
  std::string path;       // the file operation's path
  int skip = 0;           // commands of the code (operations alike) served before the failed one
  int err = 0;
  int spare_fds = 0;      // descriptors the run without a fault left open
};

std::string describe(const Step& s) {
  char text[96];
  if (!s.file) {
    snprintf(text, sizeof(text), "command 0x%08" PRIX32 " (its #%d in the flow)", s.code, s.skip + 1);
    return text;
  }
  snprintf(text, sizeof(text), " (its #%d in the flow) with errno %d", s.skip + 1, s.err);
  return std::string(file_faults::kind_name(s.kind)) + " of " + s.path + text;
}

// The step as its process's environment names it:
// "cmd:CODE:SKIP:SPARE" or "file:KIND:SKIP:ERR:SPARE:PATH".
std::string encode(const Step& s) {
  if (!s.file) {
    return "cmd:" + std::to_string(s.code) + ":" + std::to_string(s.skip) + ":" + std::to_string(s.spare_fds);
  }
  return "file:" + std::to_string(static_cast<int>(s.kind)) + ":" + std::to_string(s.skip) + ":" +
         std::to_string(s.err) + ":" + std::to_string(s.spare_fds) + ":" + s.path;
}

bool decode(const char* text, Step* s) {
  unsigned long code = 0;
  int kind = 0, used = 0;
  if (sscanf(text, "cmd:%lu:%d:%d", &code, &s->skip, &s->spare_fds) == 3) {
    s->code = static_cast<uint32_t>(code);
    return true;
  }
  if (sscanf(text, "file:%d:%d:%d:%d:%n", &kind, &s->skip, &s->err, &s->spare_fds, &used) == 4 && used > 0) {
    s->file = true;
    s->kind = static_cast<file_faults::Kind>(kind);
    s->path = text + used;
    return !s->path.empty();
  }
  return false;
}

constexpr uint32_t kDmaBufSync = 0x40086200;  // DMA_BUF_IOCTL_SYNC

// Checks the invariants every flow keeps, then the flow's own, then takes the
// way out and counts the descriptors. The failed
// step's sync is the one that may be left unpaired in the emulator's count,
// while the kernel keeps no count of CPU accesses at all: after a failed end
// the flow stops and releases the buffer (its start stays open), and a flow
// that does not look at a start's result ends what it did not start.
void check_run(const SweptFlow& flow, int result, int fds_before, int spare_fds, const Step* step) {
  const emu::DmaSyncCounts syncs = emu::dma_sync_totals();
  const bool failed_sync = step != nullptr && !step->file && step->code == kDmaBufSync;
  EXPECT_LE(syncs.open + syncs.unmatched_ends, failed_sync ? 1u : 0u)
      << "a DMA-buffer sync left open (" << syncs.open << ") or ended unstarted (" << syncs.unmatched_ends << ")";
  if (flow.check) flow.check(result);
  if (flow.way_out) flow.way_out();
  EXPECT_LE(open_descriptors(), fds_before + spare_fds) << "descriptors left open";
}

// Runs one step in this process: the failure armed, the flow, the checks.
void run_step(const SweptFlow& flow, const Step& step) {
  if (flow.setup) flow.setup();
  const int fds_before = open_descriptors();
  emu::clear_command_log();
  if (step.file) {
    file_faults::arm(file_faults::Target{step.kind, step.path, step.skip, step.err});
  } else {
    emu::fail_after(step.code, step.skip, flow.err);
  }
  const int result = flow.run();
  file_faults::disarm();
  emu::clear_failures();
  SCOPED_TRACE(describe(step));
  if (step.file) {
    EXPECT_TRUE(file_faults::target_failed()) << "the flow did not reach the operation";
  }
  check_run(flow, result, fds_before, step.spare_fds, &step);
}

// Runs the current case again in a process of its own for one step; the
// step's output when it failed, or nothing.
bool run_step_process(const Step& step, std::string* output) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const std::string variable = std::string(kStepVariable) + "=" + encode(step);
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

// The steps of a run without a fault: its commands, then its file
// operations (a run of one operation on one file at its first only; writes
// with EIO and with ENOSPC).
std::vector<Step> steps_of(const SweptFlow& flow, const std::vector<emu::CommandRecord>& log,
                           const std::vector<file_faults::Op>& ops, int spare_fds) {
  std::vector<Step> steps;
  std::map<uint32_t, int> seen;
  for (const emu::CommandRecord& r : log) {
    const int skip = seen[r.code]++;
    if (!flow.codes.empty() && flow.codes.count(r.code) == 0) continue;
    Step s;
    s.code = r.code;
    s.skip = skip;
    s.spare_fds = spare_fds;
    steps.push_back(s);
  }
  std::map<std::pair<file_faults::Kind, std::string>, int> seen_ops;
  for (size_t i = 0; i < ops.size(); ++i) {
    const file_faults::Op& op = ops[i];
    const int skip = seen_ops[{op.kind, op.path}]++;
    if (i > 0 && ops[i - 1].kind == op.kind && ops[i - 1].path == op.path) continue;
    if (flow.file_filter && !flow.file_filter(op.path)) continue;
    Step s;
    s.file = true;
    s.kind = op.kind;
    s.path = op.path;
    s.skip = skip;
    s.spare_fds = spare_fds;
    s.err = EIO;
    steps.push_back(s);
    if (op.kind == file_faults::Kind::write) {
      s.err = ENOSPC;
      steps.push_back(s);
    }
  }
  return steps;
}

}  // namespace

void fault_sweep(const SweptFlow& flow) {
  if (const char* named = getenv(kStepVariable); named != nullptr) {
    Step step;
    if (!decode(named, &step)) {
      ADD_FAILURE() << "a fault step not understood: " << named;
      return;
    }
    run_step(flow, step);
    return;
  }
  // The run without a fault: the commands it sends and the file operations
  // it makes are the steps.
  if (flow.setup) flow.setup();
  const int fds_before = open_descriptors();
  emu::clear_command_log();
  uint64_t dropped = 0;
  if (flow.file_ops) file_faults::arm(file_faults::Target{});
  const int result = flow.run();
  const std::vector<file_faults::Op> ops = file_faults::disarm();
  const std::vector<emu::CommandRecord> log = emu::command_log(&dropped);
  EXPECT_EQ(result, 0) << "the flow fails without a fault";
  EXPECT_EQ(dropped, 0u) << "the flow sends more commands than the log keeps";
  // What the run without a fault leaves open after its check and way out is
  // what every step may leave.
  check_run(flow, result, fds_before, 1 << 20, nullptr);
  const int spare_fds = open_descriptors() - fds_before;
  if (::testing::Test::HasFailure()) return;
  const std::vector<Step> steps = steps_of(flow, log, ops, spare_fds);
  EXPECT_FALSE(steps.empty()) << "the flow has no failure point";
  size_t files = 0;
  for (const Step& step : steps) files += step.file ? 1 : 0;
  printf("[ sweep    ] %zu steps: %zu commands, %zu file operations\n", steps.size(), steps.size() - files, files);
  const bool listed = getenv("VEKAR_SWEEP_LIST") != nullptr;
  for (const Step& step : steps) {
    if (listed) printf("[ step     ] %s\n", describe(step).c_str());
    std::string output;
    if (!run_step_process(step, &output)) {
      constexpr size_t kShown = 6000;
      if (output.size() > kShown) output = "...\n" + output.substr(output.size() - kShown);
      ADD_FAILURE() << "with " << describe(step) << " failed:\n" << output;
    }
  }
}

}  // namespace vekar_test
