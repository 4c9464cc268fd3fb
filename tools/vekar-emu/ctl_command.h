// `vekar-emu ctl`: the test bed's control API from the shell.
#pragma once

#include <string>

namespace vekar_emu {

//   vekar-emu ctl [--state DIR] COMMAND [ARG...]
// Has the emulator host of a sandbox execute COMMAND (emu/ctl.h): in a
// process of a sandbox, without --state, that sandbox's host; else the host
// that runs for DIR (default `default_state`), whose sandbox it joins first. Exit status: 0 done, 1 the
// operation failed or no host was reached, 2 a usage error.
int ctl_command(int argc, char** argv, const std::string& default_state);

// `ctl trace`'s file: the trace's JSON written to `path`. 0 or -errno.
int write_trace_file(const std::string& path, const std::string& json);
// The trace of the sandbox this process is in, from its host, written to
// `fd`. 0 or -errno.
int write_sandbox_trace(int fd);

}  // namespace vekar_emu
