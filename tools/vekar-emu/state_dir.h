// The state directory of vekar-emu: its check before use, the lock that
// keeps one live sandbox per directory, and the host's pid file.
//
//   DIR/sp, persist, kivnvm, image   the SP's storage, the database partitions
//                                    and the vendor images
//   DIR/host.lock                    locked (flock) by the run and its host
//                                    for their whole life
//   DIR/host.pid                     the host's pid while it runs, for join
#pragma once

#include <sys/types.h>

#include <string>

#include <vekar_base/unique_fd.h>

namespace vekar_emu {

inline constexpr const char* kLockFileName = "host.lock";

// Makes the state directory if it is missing and checks that an existing one
// is a state directory or empty. The directory opened, or an invalid
// descriptor with the reason in *why.
vekar::unique_fd open_state_dir(const std::string& path, std::string* why);

// Takes the directory's lock for this process and the processes it forks
// (the descriptor is kept open by the caller). An invalid descriptor, with
// the reason in *why, when another run holds it.
vekar::unique_fd lock_state_dir(int dir, const std::string& path, std::string* why);

// Whether a run holds the lock of the state directory at `path` now.
bool state_dir_locked(const std::string& path);

// The pid file: written once the host listens, removed when it ends (if it
// still names that host).
void write_pid_file(int dir, pid_t host);
void remove_pid_file(int dir, pid_t host);

// The pid the pid file names, or 0 when it is missing or not a number.
long read_pid_file(int dir);

}  // namespace vekar_emu
