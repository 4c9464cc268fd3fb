// Failure paths swept, not picked: a flow is run once to learn the driver
// commands it sends, then once more for every one of them with that command
// failed, each run in a fresh process of its own (a fresh sandbox and SP, the
// library's process-wide state new), and the flow's invariants are checked
// after every run.
//
//   TEST(Activation, EveryFailedCommandLeavesAWayOut) {
//     vekar_test::SweptFlow flow;
//     flow.setup = [] { ... };                  // the state the flow starts from
//     flow.run = [] { return iar_activate(); };  // the flow; its result
//     flow.check = [](int result) { ... };      // invariants, after each run
//     vekar_test::fault_sweep(flow);
//   }
//
// Each step's process is this test binary again, running this one case with
// the step named in its environment; a step whose checks fail is reported
// with its command, its place and what the step's process printed. Checked
// after every run besides the flow's own: DMA-buffer syncs balanced, and no
// more descriptors left open than the run without a fault leaves.
#pragma once

#include <stdint.h>

#include <functional>
#include <set>

namespace vekar_test {

struct SweptFlow {
  std::function<void()> setup;
  std::function<int()> run;
  std::function<void(int result)> check;
  // The command codes to fail; empty: every code the flow sends.
  std::set<uint32_t> codes;
  int err = 5;  // EIO
};

// Runs the sweep from a test case's body.
void fault_sweep(const SweptFlow& flow);

}  // namespace vekar_test
