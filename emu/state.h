// The emulator's state: what the emulated drivers, the SP and the test bed
// keep, each part in a type of its own that only that part touches
// (kernel/kernel_state.h, sp/sp_state.h, testbed/testbed_state.h), all
// guarded by one mutex (state_mutex.h). The drivers and the SP meet at
// interface/sp_interface.h: what one side needs of the other crosses there as
// a call. This header names the parts without defining them, so that a
// file sees only the part whose header it includes.
//
// In-process it is the test binary's own; under `vekar-emu run` it lives in
// the sandbox's emulator host (emu/host/) and serves every process of the
// sandbox, whose commands reach it forwarded. Besides it, a process keeps
// only what is its own: the blocked threads' own wake-up words and their
// count (kernel/waits.cc), the identities of the device nodes it opened
// (kernel/nodes.cc) and, forwarding, its connections to the host. What a
// process holds in the state (registrations, DMA-buffer locks) carries its
// owner, released when the process is gone (kernel/release.h). The mutex is
// let go where a thread waits (kernel/waits.h) and around an SP app's heavy
// work that needs none of the state (run_unlocked, sp/apps.h).
#pragma once

#include <chrono>

#include "state_mutex.h"

namespace emu {

using Clock = std::chrono::steady_clock;

struct KernelState;
struct SpState;
struct TestbedState;

struct State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  StateMutex mu;
  // Each part's state is reached only with mu held: the clang build checks
  // every use against the routine's REQUIRES(s.mu) or the lock it took.
  KernelState* const kernel PT_GUARDED_BY(mu);    // the drivers (kernel/)
  SpState* const sp PT_GUARDED_BY(mu);            // the SP itself (sp/)
  TestbedState* const testbed PT_GUARDED_BY(mu);  // command log and injected faults (testbed/)
};

State& state();

}  // namespace emu
