// The notification thread's phase table: what its shape guarantees, and that
// a change it refuses stops the process with a message.
#include <gtest/gtest.h>

#include <vector>

#include "transport/ssr_thread_state.h"

namespace {

using vekar::ssr_phase;

constexpr ssr_phase phase_at(int i) { return static_cast<ssr_phase>(i); }

std::vector<ssr_phase> all_phases() {
  std::vector<ssr_phase> out;
  for (int i = 0; i < vekar::kSsrPhaseCount; ++i) out.push_back(phase_at(i));
  return out;
}

// The phases reachable from `from` through allowed changes.
std::vector<bool> reachable_from(ssr_phase from) {
  std::vector<bool> seen(vekar::kSsrPhaseCount, false);
  std::vector<ssr_phase> todo{from};
  seen[static_cast<int>(from)] = true;
  while (!todo.empty()) {
    ssr_phase p = todo.back();
    todo.pop_back();
    for (ssr_phase q : all_phases()) {
      if (vekar::ssr_transition_allowed(p, q) && !seen[static_cast<int>(q)]) {
        seen[static_cast<int>(q)] = true;
        todo.push_back(q);
      }
    }
  }
  return seen;
}

bool no_thread(ssr_phase p) { return p == ssr_phase::idle || p == ssr_phase::ended || p == ssr_phase::ended_stop_asked; }

TEST(SsrPhases, TableHasNoDeadEndsAndKeepsTheStoppersThreadJoinable) {
  const std::vector<bool> from_idle = reachable_from(ssr_phase::idle);
  for (ssr_phase p : all_phases()) {
    SCOPED_TRACE(vekar::ssr_phase_name(p));
    EXPECT_TRUE(from_idle[static_cast<int>(p)]) << "unreachable";
    // Every phase has a way out to one with no thread, and from there a
    // registration starts one again.
    const std::vector<bool> onward = reachable_from(p);
    EXPECT_TRUE(onward[static_cast<int>(ssr_phase::ended)] || onward[static_cast<int>(ssr_phase::ended_stop_asked)]);
    EXPECT_TRUE(onward[static_cast<int>(ssr_phase::starting)]);
    EXPECT_FALSE(vekar::ssr_transition_allowed(p, p)) << "a change to itself";
    // A running thread is never also reported completed.
    EXPECT_FALSE(vekar::ssr_phase_started(p) && vekar::ssr_phase_completed(p));

    for (ssr_phase q : all_phases()) {
      if (!vekar::ssr_transition_allowed(p, q)) continue;
      SCOPED_TRACE(vekar::ssr_phase_name(q));
      // A thread a stopper is to join never ends detached: from stopping it
      // ends only as stopped, which only its join leaves.
      if (p == ssr_phase::stopping) {
        EXPECT_FALSE(no_thread(q));
      }
      if (q == ssr_phase::stopped) {
        EXPECT_EQ(p, ssr_phase::stopping);
      }
      if (p == ssr_phase::stopped) {
        EXPECT_EQ(q, ssr_phase::ended_stop_asked);
      }
      // A running thread that stops running has ended.
      if (vekar::ssr_phase_started(p) && !vekar::ssr_phase_started(q)) {
        EXPECT_TRUE(vekar::ssr_phase_completed(q));
      }
      // Only a registration withdraws a stop, and then the thread keeps
      // watching.
      if (vekar::ssr_phase_stop_asked(p) && !vekar::ssr_phase_stop_asked(q)) {
        EXPECT_TRUE(q == ssr_phase::watching || q == ssr_phase::notifying_rearm || q == ssr_phase::starting);
      }
      // Only the start of a thread leaves a phase with no thread.
      if (no_thread(p)) {
        EXPECT_TRUE(q == ssr_phase::starting || q == ssr_phase::ended_stop_asked);
      }
    }
  }
}

struct refused_change {
  ssr_phase current;
  ssr_phase from;
  ssr_phase to;
};

TEST(SsrPhasesDeathTest, ARefusedChangeIsLoggedAndAborts) {
  // Forked, not re-executed: under qemu-user the test binary cannot be
  // started again without the emulator in front of it.
  GTEST_FLAG_SET(death_test_style, "fast");
  const refused_change cases[] = {
      {ssr_phase::idle, ssr_phase::idle, ssr_phase::watching},           // not in the table
      {ssr_phase::idle, ssr_phase::stopped, ssr_phase::ended_stop_asked},  // allowed, but not the current phase
  };
  for (const refused_change& c : cases) {
    SCOPED_TRACE(vekar::ssr_phase_name(c.to));
    EXPECT_DEATH(
        {
          vekar::ssr_state s;
          vekar::lock_guard lock(s.g_ssr_thread_lock);
          ASSERT_EQ(s.phase(), c.current);
          s.transition(c.from, c.to);
        },
        "refused SSR thread phase change");
  }
  // The allowed change from the current phase is made.
  vekar::ssr_state s;
  vekar::lock_guard lock(s.g_ssr_thread_lock);
  s.transition(ssr_phase::idle, ssr_phase::starting);
  EXPECT_EQ(s.phase(), ssr_phase::starting);
  EXPECT_TRUE(vekar::ssr_transition_allowed(ssr_phase::idle, ssr_phase::starting));
}

}  // namespace
