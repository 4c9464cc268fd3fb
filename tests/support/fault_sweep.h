// Failure paths swept, not picked: a flow is run once to learn the driver
// commands it sends and the file operations it makes on the IAR database
// (file_faults.h), then once more for every one of them with that command or
// operation failed, each run in a fresh process of its own (a fresh sandbox
// and SP, the library's process-wide state new), and the flow's invariants
// are checked after every run.
//
//   TEST(Activation, EveryFailedCommandLeavesAWayOut) {
//     vekar_test::SweptFlow flow;
//     flow.setup = [] { ... };                  // the state the flow starts from
//     flow.run = [] { return iar_activate(); };  // the flow; its result
//     flow.check = [](int result) { ... };      // invariants, after each run
//     flow.way_out = [] { ... };                // what a caller does next
//     vekar_test::fault_sweep(flow);
//   }
//
// Each step's process is this test binary again, running this one case with
// the step named in its environment; a step whose checks fail is reported
// with its failure point and what the step's process printed. Checked after
// every run besides the flow's own: DMA-buffer syncs balanced, the chosen file
// operation reached, and, after the check and the way out, no more
// descriptors left open than the run without a fault leaves.
//
// Steps: every command the flow sends; every file operation, but a run of
// the same operation on the same file (an image copied in chunks) only at its
// first, and a write failed once with EIO and once with ENOSPC.
#pragma once

#include <stdint.h>

#include <functional>
#include <set>
#include <string>

namespace vekar_test {

struct SweptFlow {
  std::function<void()> setup;
  std::function<int()> run;
  std::function<void(int result)> check;
  // What the flow's caller does next (a daemon's next connect, say), run
  // after `check` and before the descriptors are counted: state the failure
  // left that this releases is not a leak.
  std::function<void()> way_out;
  // The command codes to fail; empty: every code the flow sends.
  std::set<uint32_t> codes;
  int err = 5;  // EIO
  // Whether the database's file operations are failure points too, and
  // which (empty: all).
  bool file_ops = true;
  std::function<bool(const std::string& path)> file_filter;
};

// Runs the sweep from a test case's body.
void fault_sweep(const SweptFlow& flow);

}  // namespace vekar_test
