// A bring-up check: its name, group, the one-line statement it checks, its
// time bound, what it needs of the device before it can run, and the routine
// that runs it (in a process of its own, see runner.h).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vekar_check {

enum class Result { Pass, Fail, Skip };

struct Outcome {
  Result result = Result::Fail;
  std::string reason;
};

inline Outcome pass(std::string reason) { return {Result::Pass, std::move(reason)}; }
inline Outcome fail(std::string reason) { return {Result::Fail, std::move(reason)}; }
inline Outcome skip(std::string reason) { return {Result::Skip, std::move(reason)}; }

// What the command line chose.
struct Options {
  std::string echo_channel = "sp_echo";
  bool allow_restart = false;
  std::string load_file;                     // --allow-load FILE; empty: no load
  std::vector<int32_t> sysparam_ids{1, 2, 3};  // the SP's read-only system parameters
  uint32_t timeout_ms = 0;                   // 0: each check's own bound
};

// What a check needs before it can say anything; a need that is not met
// makes the check SKIP with the reason.
enum Need : uint32_t {
  kNeedsNothing = 0,
  kNeedsNodes = 1u << 0,   // /dev/vekar and /dev/sp_kernel exist as character devices
  kNeedsUtils = 1u << 1,   // /dev/tevo_utils exists as a character device
  kNeedsLink = 1u << 2,    // the SP link is up
  kNeedsEcho = 1u << 3,    // an SP app serves the echo channel
};

// Which destructive option a check needs; without it the check is SKIP.
enum class Destructive { No, Restart, Load };

using CheckFunction = Outcome (*)(const Options& options);

struct Check {
  const char* group;
  const char* name;       // unique within its group
  const char* statement;  // what holds on a good device, in one line
  uint32_t bound_ms;      // the time the check may take
  uint32_t needs;         // Need bits
  Destructive destructive;
  CheckFunction run;

  std::string full_name() const { return std::string(group) + "." + name; }
};

// The groups in the order they run, with what each covers.
struct Group {
  const char* name;
  const char* about;
};
const std::vector<Group>& groups();

// Every check, in run order (group order, then the order of definition).
std::vector<Check> all_checks();
bool add_check(const Check& check);

// The channel of an app loaded with --allow-load FILE: the file's base name
// up to its first dot.
std::string load_channel(const std::string& file);

}  // namespace vekar_check

// Registers a check at load time (one per definition, in definition order).
#define VEKAR_CHECK_JOIN2(a, b) a##b
#define VEKAR_CHECK_JOIN(a, b) VEKAR_CHECK_JOIN2(a, b)
#define VEKAR_CHECK(...)                                                                            \
  static const bool VEKAR_CHECK_JOIN(registered_check_, __LINE__) [[maybe_unused]] =                \
      ::vekar_check::add_check(::vekar_check::Check{__VA_ARGS__})
