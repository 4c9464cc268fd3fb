// Runs checks: each in a child process of its own with a deadline, so a check
// that hangs (in the driver, in the library) is ended and reported FAIL
// "timed out" while the run goes on, and every check starts from the
// library's fresh process-wide state.
#pragma once

#include <functional>
#include <vector>

#include "check.h"

namespace vekar_check {

struct CheckRun {
  Check check;
  Outcome outcome;
  double duration_ms = 0;
};

// Runs `body` in a child process and returns what it returned; FAIL
// "timed out after N ms" when it has not answered within `bound_ms`, FAIL
// with the reason when the child ended without an answer.
Outcome run_bounded(const std::function<Outcome()>& body, uint32_t bound_ms);

// Runs the checks in order, each when its needs are met (SKIP otherwise),
// calling `done` after each.
std::vector<CheckRun> run_checks(const std::vector<Check>& checks, const Options& options,
                                 const std::function<void(const CheckRun&)>& done);

}  // namespace vekar_check
