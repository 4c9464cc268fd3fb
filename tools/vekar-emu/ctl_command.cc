#include "ctl_command.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include <vekar_base/unique_fd.h>

#include "emu/ctl.h"
#include "emu/sandbox.h"
#include "join_command.h"

namespace vekar_emu {
namespace {

constexpr const char* kUsageLine = "usage: vekar-emu ctl [--state DIR] COMMAND [ARG...]\n";

void print_help() {
  fputs(emu::ctl::help().c_str(), stdout);
  fputs("\nControls the emulated SP of a sandbox started by vekar-emu run: in a process\n"
        "of the sandbox (without --state) its own; else the one that runs for the\n"
        "state directory DIR (default as for run), whose sandbox it joins first.\n",
        stdout);
}

int write_all_to(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int print(const emu::ctl::Result& r) {
  fputs(r.out.c_str(), stdout);
  fputs(r.err.c_str(), stderr);
  return r.status;
}

}  // namespace

int write_trace_file(const std::string& path, const std::string& json) {
  const vekar::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return -errno;
  return write_all_to(fd.get(), json);
}

int write_sandbox_trace(int fd) {
  const int conn = emu::ctl::connect_host();
  if (conn < 0) return conn;
  const vekar::unique_fd c(conn);
  const emu::ctl::Result r = emu::ctl::call(c.get(), {"trace", "-"});
  if (r.status != emu::ctl::kOk) {
    fputs(r.err.c_str(), stderr);
    return -EIO;
  }
  return write_all_to(fd, r.out);
}

int ctl_command(int argc, char** argv, const std::string& default_state) {
  std::string state_dir = default_state;
  bool explicit_state = false;
  int i = 0;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      print_help();
      return 0;
    }
    if (strcmp(argv[i], "--state") == 0 && i + 1 < argc) {
      state_dir = argv[++i];
      explicit_state = true;
    } else {
      fputs(kUsageLine, stderr);
      return emu::ctl::kUsage;
    }
  }
  const std::vector<std::string> words(argv + i, argv + argc);
  if (words.empty()) {
    fputs(kUsageLine, stderr);
    return emu::ctl::kUsage;
  }
  // A usage error needs no host.
  if (emu::ctl::Result r = emu::ctl::check(words); r.status != emu::ctl::kOk) return print(r);
  if (explicit_state || !emu::sandbox::inside()) {
    if (int rc = join_sandbox(state_dir); rc != 0) return emu::ctl::kFailed;
  }
  const int conn = emu::ctl::connect_host();
  if (conn < 0) {
    fprintf(stderr, "vekar-emu ctl: no emulator host answers in this sandbox: %s\n", strerror(-conn));
    return emu::ctl::kFailed;
  }
  const vekar::unique_fd fd(conn);
  emu::ctl::Result r = emu::ctl::call(fd.get(), words);
  // The trace comes back as the answer's text; it goes into the file named.
  if (words[0] == "trace" && r.status == emu::ctl::kOk) {
    if (int rc = write_trace_file(words[1], r.out); rc != 0) {
      fprintf(stderr, "vekar-emu ctl: cannot write %s: %s\n", words[1].c_str(), strerror(-rc));
      return emu::ctl::kFailed;
    }
    r.out = "trace written to " + words[1] + " (open it in ui.perfetto.dev or chrome://tracing)\n";
  }
  return print(r);
}

}  // namespace vekar_emu
