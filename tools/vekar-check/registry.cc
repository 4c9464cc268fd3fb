// The table of checks and of their groups.
#include <string.h>

#include <algorithm>

#include <vekar_base/never_destroyed.h>

#include "check.h"

namespace vekar_check {
namespace {

// A local static is built on the first call, so add_check finds a vector even when another file's
// initialisers run before this one's.
std::vector<Check>& registered() {
  // Filled during static initialisation, read until the process exits.
  static vekar::never_destroyed<std::vector<Check>> all;
  return all.get();
}

// Position in groups(), used as the sort key: "nodes" gives 0, "dma" gives 3. A name that isn't in
// the table gives the table's size and so sorts last.
size_t group_index(const char* name) {
  const std::vector<Group>& g = groups();
  for (size_t i = 0; i < g.size(); ++i) {
    if (strcmp(g[i].name, name) == 0) return i;
  }
  return g.size();
}

}  // namespace

// The order of the entries is the order in which all_checks returns the groups.
const std::vector<Group>& groups() {
  static vekar::never_destroyed<std::vector<Group>> all(std::vector<Group>{
      {"nodes", "the device nodes and the utility device's sysfs files"},
      {"control", "the control device's own answers: link state, registration, unknown codes, server query"},
      {"messaging", "requests and responses on the echo channel: sizes, time-out, round trip"},
      {"dma", "DMA buffers: the heaps, a buffer sent by reference, locks"},
      {"utility", "the utility device: SP events and the SSR setting"},
      {"service", "the SP's system service: health checks, system parameters, IAR state"},
      {"iar-db", "the IAR database on persistent storage (read only)"},
      {"restart", "SP restarts and their notification (--allow-restart)"},
      {"load", "loading a given app image and talking to it (--allow-load)"},
  });
  return all.get();
}

bool add_check(const Check& check) {
  registered().push_back(check);
  return true;
}

std::vector<Check> all_checks() {
  std::vector<Check> checks = registered();
  // Stable, so checks of one group keep the order they were added in. The sort works on a copy and
  // leaves the registered vector as it was.
  std::stable_sort(checks.begin(), checks.end(),
                   [](const Check& a, const Check& b) { return group_index(a.group) < group_index(b.group); });
  return checks;
}

}  // namespace vekar_check
