// Failure points in the file operations on the IAR database, for the fault
// sweep: the test binary defines the libc calls that change files (opens for
// writing, writes, flushes, renames, directory creation, removals) and passes
// them on to libc's through dlsym(RTLD_NEXT). While armed it counts every such
// call on a path in the database directories and, when asked, fails the
// chosen one with an errno instead of making it; disarmed (all other times,
// and every path outside those directories) it only passes calls on.
//
//   file_faults::arm(file_faults::Target{});      // count only
//   flow();
//   std::vector<file_faults::Op> ops = file_faults::disarm();
//   file_faults::arm({ops[3].kind, ops[3].path, 0, ENOSPC});  // fail that one
#pragma once

#include <string>
#include <vector>

namespace vekar_test::file_faults {

enum class Kind { open, write, sync, rename, mkdir, unlink };
const char* kind_name(Kind kind);

// One operation seen: its kind and its path (for a rename the new name; for
// the writes and flushes of a descriptor the file it is open on). A temporary
// file's random part is replaced with '*', so the same operation of another
// run has the same path.
struct Op {
  Kind kind;
  std::string path;
};

// The operation to fail: the `skip`+1-th with this kind and path.
struct Target {
  Kind kind = Kind::open;
  std::string path;  // empty: fail nothing, count only
  int skip = 0;
  int err = 0;
};

// Starts counting (and failing `target`, if it names one); forgets what an
// earlier arming saw.
void arm(const Target& target);
// Stops; the operations seen since arm(), in order.
std::vector<Op> disarm();
// Whether the armed target was failed.
bool target_failed();

}  // namespace vekar_test::file_faults
