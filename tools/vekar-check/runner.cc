#include "runner.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <vekar_base/unique_fd.h>
#include <vekar_base/write_all.h>

#include "driver.h"

namespace vekar_check {
namespace {

using Clock = std::chrono::steady_clock;

// How long a needs test may take, and how long an ended child may take to go.
constexpr uint32_t kNeedBoundMs = 15000;
constexpr int kReapWaitMs = 2000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "Sno link" becomes Skip with the reason "no link". Empty text, as from a child that died before
// writing, or an unknown letter gives nothing, and run_bounded then reports how the child ended.
std::optional<Outcome> parse_answer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Outcome o;
  switch (text[0]) {
    case 'P': o.result = Result::Pass; break;
    case 'F': o.result = Result::Fail; break;
    case 'S': o.result = Result::Skip; break;
    default: return std::nullopt;
  }
  o.reason = text.substr(1);
  return o;
}

// Waits up to `ms` for the child to end; its wait status, or nothing.
std::optional<int> reap(pid_t pid, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, so the loop can give up at `until`; a blocking
    // wait couldn't.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= until) return std::nullopt;
    usleep(2000);
  }
}

std::string ended_how(int status) {
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

bool is_char_device(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

// The needs of the run, each tested once, when a check first needs it: an
// empty reason means met.
class Needs {
 public:
  explicit Needs(const Options& options) : options_(options) {}

  // Returns the reason of the first need that isn't met. For a check with only kNeedsEcho the
  // nodes are tested, then the link, then the channel; if the link is down, its reason is returned
  // and the channel isn't tried.
  std::string unmet(uint32_t needs) {
    for (uint32_t bit : {kNeedsNodes, kNeedsUtils, kNeedsLink, kNeedsEcho}) {
      if ((needs & bit) == 0) continue;
      // Each need builds on the ones before it.
      if (bit == kNeedsLink || bit == kNeedsEcho) {
        if (std::string why = test(kNeedsNodes); !why.empty()) return why;
      }
      if (bit == kNeedsEcho) {
        if (std::string why = test(kNeedsLink); !why.empty()) return why;
      }
      if (std::string why = test(bit); !why.empty()) return why;
    }
    return "";
  }

 private:
  // Keeps failures as well as successes: a link found down once counts as down for the rest of the
  // run, and its test, which may take 15 seconds, isn't repeated.
  std::string test(uint32_t bit) {
    auto it = known_.find(bit);
    if (it != known_.end()) return it->second;
    return known_[bit] = evaluate(bit);
  }

  std::string evaluate(uint32_t bit) {
    switch (bit) {
      case kNeedsNodes:
        for (const char* node : {"/dev/sp_kernel", "/dev/vekar"}) {
          if (!is_char_device(node)) return std::string("needs ") + node + ", which is not a character device";
        }
        return "";
      case kNeedsUtils:
        return is_char_device("/dev/tevo_utils") ? "" : "needs /dev/tevo_utils, which is not a character device";
      case kNeedsLink: {
        const Outcome o = run_bounded(
            [] {
              int state = 0;
              const int rc = driver_link_state(&state);
              if (rc < 0) return fail("the link-state command failed with " + errno_name(rc));
              return state >= 1 ? pass("") : fail("the SP link is down");
            },
            kNeedBoundMs);
        return o.result == Result::Pass ? "" : "needs the SP link: " + o.reason;
      }
      case kNeedsEcho: {
        const std::string channel = options_.echo_channel;
        const Outcome o = run_bounded(
            [channel] {
              Client client(channel);
              if (!client.ok()) return fail(no_client(channel));
              return client.wait_for_server() ? pass("") : fail(no_server(channel));
            },
            kNeedBoundMs);
        return o.result == Result::Pass ? "" : "needs an echo channel: " + o.reason;
      }
    }
    return "";
  }

  const Options& options_;
  std::map<uint32_t, std::string> known_;
};

std::string destructive_option(Destructive d) { return d == Destructive::Restart ? "--allow-restart" : "--allow-load"; }

bool allowed(const Check& c, const Options& options) {
  switch (c.destructive) {
    case Destructive::No: return true;
    case Destructive::Restart: return options.allow_restart;
    case Destructive::Load: return !options.load_file.empty();
  }
  return false;
}

}  // namespace

Outcome run_bounded(const std::function<Outcome()>& body, uint32_t bound_ms) {
  int fds[2];
  if (pipe(fds) != 0) return fail(std::string("no pipe for the check: ") + strerror(errno));
  vekar::unique_fd read_end(fds[0]);
  vekar::unique_fd write_end(fds[1]);
  // Nothing buffered may be written twice by the child.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return fail(std::string("no process for the check: ") + strerror(errno));
  if (pid == 0) {
    read_end.reset();
    const Outcome o = body();
    const char letter = o.result == Result::Pass ? 'P' : o.result == Result::Skip ? 'S' : 'F';
    // The answer on the pipe: one letter (P, F, S), then the reason.
    vekar::write_all(write_end.get(), std::string(1, letter) + o.reason);
    _exit(0);
  }
  write_end.reset();

  const auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
  std::string answer;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{read_end.get(), POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[1024];
    const ssize_t n = read(read_end.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
    } else {
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  if (!ended) {
    kill(pid, SIGKILL);
    if (!reap(pid, kReapWaitMs)) {
      return fail("timed out after " + std::to_string(bound_ms) + " ms (its process could not be ended yet)");
    }
    return fail("timed out after " + std::to_string(bound_ms) + " ms");
  }
  const std::optional<int> status = reap(pid, kReapWaitMs);
  if (std::optional<Outcome> o = parse_answer(answer)) return *o;
  if (!status) return fail("the check's process ended its answer but not itself");
  return fail("the check's process " + ended_how(*status) + " without an answer");
}

std::vector<CheckRun> run_checks(const std::vector<Check>& checks, const Options& options,
                                 const std::function<void(const CheckRun&)>& done) {
  Needs needs(options);
  std::vector<CheckRun> runs;
  for (const Check& c : checks) {
    CheckRun run{c, {}, 0};
    // A need is tested before the clock of the first check that has it starts.
    const std::string unmet = allowed(c, options) ? needs.unmet(c.needs) : "";
    const auto start = Clock::now();
    if (!allowed(c, options)) {
      run.outcome = skip("changes the device: runs only with " + destructive_option(c.destructive));
    } else if (!unmet.empty()) {
      run.outcome = skip(unmet);
    } else {
      // A non-zero option replaces the check's own bound, whether longer or shorter. The tests of
      // needs keep kNeedBoundMs.
      const uint32_t bound = options.timeout_ms != 0 ? options.timeout_ms : c.bound_ms;
      run.outcome = run_bounded([&c, &options] { return c.run(options); }, bound);
    }
    run.duration_ms = ms_since(start);
    runs.push_back(run);
    // The reference points into `runs` and goes stale when a later push_back reallocates, so
    // `done` must not keep it.
    done(runs.back());
  }
  return runs;
}

}  // namespace vekar_check
