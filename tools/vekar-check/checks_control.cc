// The control device's own answers: the link state, a registration and its
// release, a second registration of a name, a channel that another process
// has registered, a wait under the release of its registration, unknown
// command codes, and the server-connected query.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <vekar_base/unique_fd.h>

#include "check.h"
#include "driver.h"
#include "records.h"

namespace vekar_check {
namespace {

// Each check asks the driver through the driver_* helpers or a raw ioctl, compares the
// 0-or-negative-errno answer with what the interface promises, and returns a pass or fail whose
// text carries the answer seen. Checks that probe a held registration gather all the answers
// first, release the name and only then judge, so an early failure return does not leave the
// channel taken. Two of them need a second actor: a forked child for the foreign process, a thread
// for the blocked wait. The definitions at the end add the checks to the common list at load time,
// and all share this one time bound.
constexpr uint32_t kBoundMs = 15000;

// Two failures are kept apart: rc tells whether the command itself worked, state what it reported.
// Only a state above 0 passes.
Outcome link_state(const Options&) {
  int state = 0;
  const int rc = driver_link_state(&state);
  if (rc < 0) return fail("the link-state command failed with " + errno_name(rc));
  if (state < 0) return fail("the link-state command answered the state " + std::to_string(state));
  if (state == 0) return fail("the SP link is down (state 0)");
  return pass("the link is up (state " + std::to_string(state) + ")");
}

Outcome registration(const Options&) {
  const std::string name = test_channel_name("reg");
  // Twice: the release must free the name for the next registration.
  for (int round = 1; round <= 2; ++round) {
    const int rc = driver_register(name);
    if (rc != 0) {
      // A positive result is printed as a number because errno_name takes either sign: a result of
      // 16 would otherwise read as EBUSY.
      return fail((round == 1 ? "registering " : "registering again after the release of ") + name +
                  " failed with " + (rc < 0 ? errno_name(rc) : std::to_string(rc)));
    }
    const int un = driver_unregister(name);
    if (un != 0) return fail("releasing " + name + " failed with " + (un < 0 ? errno_name(un) : std::to_string(un)));
  }
  return pass("registered, released and registered again: " + name);
}

Outcome second_registration(const Options&) {
  const std::string name = test_channel_name("busy");
  const int first = driver_register(name);
  if (first != 0) return fail("the first registration of " + name + " failed with " + errno_name(first));
  const int second = driver_register(name);
  int released = driver_unregister(name);
  // One release per accepted registration. Overwriting the first result does no harm, as the next
  // line returns without looking at it.
  if (second == 0) released = driver_unregister(name);  // both were taken
  if (second == 0) return fail("a second registration of " + name + " was accepted");
  // Only -EBUSY will do; another errno, or a positive result, fails here.
  if (second != -EBUSY) return fail("a second registration of " + name + " was refused with " + errno_name(second) + ", not EBUSY");
  if (released != 0) return fail("releasing " + name + " failed with " + errno_name(released));
  return pass("the second registration was refused with EBUSY");
}

// What another process's commands on a channel got: send, get-message (100
// ms) and unregister, each 0 or more, or -errno.
struct ForeignAnswers {
  // The struct crosses the pipe as raw bytes, so its fields must stay plain values without
  // pointers. The parent counts 0 or more as accepted.
  int send = 0;
  int get = 0;
  int unregister = 0;
};

// In a child process with a descriptor of the control device of its own (an
// open file of its own too: a driver may tell its callers by either), the
// commands on `name`, which this process has registered. The child's answers,
// or a reason why there are none.
std::string ask_from_another_process(const std::string& name, ForeignAnswers* answers) {
  int fds[2];
  if (pipe(fds) != 0) return std::string("no pipe for the second process: ") + strerror(errno);
  vekar::unique_fd read_end(fds[0]);
  vekar::unique_fd write_end(fds[1]);
  // Empties the stdio buffers before the fork, so that the child does not inherit pending text
  // that could come out twice.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return std::string("no second process: ") + strerror(errno);
  if (pid == 0) {
    ForeignAnswers a;
    const int dev = open("/dev/vekar", O_RDWR | O_CLOEXEC);
    // Any ioctl result that is not negative becomes 0, so an accepted command shows as result 0 in
    // the parent's messages.
    auto command = [dev](uint32_t code, void* record) { return ioctl(dev, code, record) < 0 ? -errno : 0; };
    // The message record with its payload directly behind it: one byte here, matching buffer_size
    // 1.
    std::vector<uint8_t> block(sizeof(message_cmd) + 1, 0);
    message_cmd hdr;
    memset(&hdr, 0, sizeof(hdr));
    // Copying at most size - 1 bytes into the zeroed record keeps the name terminated.
    strncpy(hdr.ch_name, name.c_str(), sizeof(hdr.ch_name) - 1);
    hdr.timeout_ms = 100;
    hdr.buffer_size = 1;
    memcpy(block.data(), &hdr, sizeof(hdr));
    block[sizeof(hdr)] = 0x5a;
    a.send = dev < 0 ? -errno : command(kSendMessage, block.data());
    // Room for the largest message behind the header, as buffer_size announces; the name and the
    // 100 ms time-out carry over from the send.
    std::vector<uint8_t> room(sizeof(message_cmd) + VEKAR_MAX_MSG_SIZE, 0);
    hdr.buffer_size = VEKAR_MAX_MSG_SIZE;
    memcpy(room.data(), &hdr, sizeof(hdr));
    a.get = dev < 0 ? -errno : command(kGetMessage, room.data());
    name_cmd rec;
    memset(&rec, 0, sizeof(rec));
    strncpy(rec.ch_name, name.c_str(), sizeof(rec.ch_name) - 1);
    // Unregister comes last: if it were accepted, the earlier commands would still have met a
    // registered channel.
    a.unregister = dev < 0 ? -errno : command(kUnregister, &rec);
    // _exit skips the exit handlers and static destructors the child copied from its parent.
    _exit(write(write_end.get(), &a, sizeof(a)) == static_cast<ssize_t>(sizeof(a)) ? 0 : 1);
  }
  // With the parent's copy closed, a child that dies without writing causes a hang-up: poll
  // returns at once and read gives 0, instead of the full 5 s passing.
  write_end.reset();
  ssize_t got = -1;
  pollfd p{read_end.get(), POLLIN, 0};
  // A child the driver keeps blocked is ended here, well within the check's
  // bound.
  if (poll(&p, 1, 5000) == 1) got = read(read_end.get(), answers, sizeof(*answers));
  // The child is not yet reaped, so pid still names it even if it has already exited.
  if (got != static_cast<ssize_t>(sizeof(*answers))) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof(*answers))) return "the second process gave no answer within 5 s";
  return "";
}

Outcome foreign_process(const Options&) {
  const std::string name = test_channel_name("own");
  const int rc = driver_register(name);
  if (rc != 0) return fail("registering " + name + " failed with " + errno_name(rc));
  ForeignAnswers a;
  const std::string why = ask_from_another_process(name, &a);
  const int released = driver_unregister(name);
  if (!why.empty()) return fail(why);
  // Judged before our own release, since a release by the other process would explain why ours
  // failed.
  if (a.unregister >= 0) return fail("another process unregistered " + name + " (result " + std::to_string(a.unregister) + ")");
  if (released != 0) {
    return fail("releasing " + name + " after another process's commands failed with " + errno_name(released));
  }
  if (a.send >= 0) return fail("another process's send on " + name + " was accepted (result " + std::to_string(a.send) + ")");
  // A time-out is an error code too, but it means the driver let the foreign process wait on the
  // channel, so it is not a refusal.
  if (a.get == -ETIMEDOUT) return fail("another process's get-message on " + name + " waited for a message until its time-out");
  if (a.get >= 0) return fail("another process's get-message on " + name + " was answered (result " + std::to_string(a.get) + ")");
  return pass("another process was refused: send " + errno_name(a.send) + ", get-message " + errno_name(a.get) +
              ", unregister " + errno_name(a.unregister));
}

// A get-message blocked on a channel when the channel's registration ends.
Outcome wait_ends_at_release(const Options&) {
  using Clock = std::chrono::steady_clock;
  // Well beyond the 200 ms pause below: about 2800 ms of the wait should remain at the release,
  // which tells an ended wait from one that timed out.
  constexpr uint32_t kWaitMs = 3000;
  const std::string name = test_channel_name("wait");
  const int rc = driver_register(name);
  if (rc != 0) return fail("registering " + name + " failed with " + errno_name(rc));
  std::atomic<bool> done{false};
  int got = 0;
  Clock::time_point ended;
  std::thread waiter([&] {
    uint8_t buf[VEKAR_MAX_MSG_SIZE];
    got = driver_get(name, buf, sizeof(buf), kWaitMs);
    ended = Clock::now();
    // Set last, after got and ended are written.
    done = true;
  });
  // Time for the wait to begin (nothing from here shows that it has).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto released_at = Clock::now();
  // Sampled before the release, so an early end is not credited to it.
  const bool ended_before = done.load();
  const int released = driver_unregister(name);
  // Joined before any return, because destroying a joinable thread terminates the process; got and
  // ended may be read only after this.
  waiter.join();
  if (ended_before) {
    return fail("the get-message ended before the release of " + name + ", with " +
                (got < 0 ? errno_name(got) : std::to_string(got)));
  }
  if (released != 0) return fail("releasing " + name + " under a wait failed with " + errno_name(released));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - released_at).count();
  if (got == -ETIMEDOUT) {
    return fail("the get-message outlived the release of " + name + ": ETIMEDOUT after its " +
                std::to_string(kWaitMs) + " ms");
  }
  if (got >= 0) return fail("the get-message was answered with " + std::to_string(got) + " after the release");
  return pass("the get-message ended with " + errno_name(got) + " " + std::to_string(ms) + " ms after the release");
}

Outcome unknown_codes(const Options&) {
  std::string seen;
  for (uint32_t code : {kUnknownBelow, kUnknownAbove}) {
    // A valid, zeroed record goes along, so that a refusal is not owed to a bad pointer.
    link_state_cmd rec;
    memset(&rec, 0, sizeof(rec));
    const int rc = vekar_ioctl(code, &rec);
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08X", code);
    // Any errno counts as a refusal; which one it was goes into the pass text.
    if (rc >= 0) return fail(std::string("the unknown command ") + hex + " was accepted (result " + std::to_string(rc) + ")");
    seen += (seen.empty() ? "" : ", ") + std::string(hex) + " " + errno_name(rc);
  }
  return pass("refused: " + seen);
}

// The query's answer for a name this process has registered.
int query(const std::string& name, std::string* why) {
  const int rc = driver_register(name);
  if (rc != 0) {
    *why = "registering " + name + " failed with " + errno_name(rc);
    return -1;
  }
  const int answer = driver_is_server_connected(name);
  // Released before the answer is looked at; the result of the release is not reported.
  driver_unregister(name);
  if (answer < 0) *why = "the server-connected query on " + name + " failed with " + errno_name(answer);
  // Every failure becomes -1 with *why set, so callers need only test the sign.
  return answer < 0 ? -1 : answer;
}

// Both halves are needed: a driver that gave the same answer for every name would fail one of
// them.
Outcome server_connected(const Options&) {
  std::string why;
  const int kernel = query("sp_kernel", &why);
  if (kernel < 0) return fail(why);
  if (kernel == 0) return fail("the server-connected query on sp_kernel answered no");
  const std::string idle = test_channel_name("idle");
  const int none = query(idle, &why);
  if (none < 0) return fail(why);
  if (none != 0) return fail("the server-connected query on " + idle + ", which no SP app serves, answered yes");
  return pass("sp_kernel: connected; " + idle + ": not connected");
}

// Needs only the nodes: with kNeedsLink a link that is down would give SKIP, not the failure this
// check exists to report.
VEKAR_CHECK("control", "link-state", "the link-state command answers at once, and the SP link is up", kBoundMs,
            kNeedsNodes, Destructive::No, link_state);
VEKAR_CHECK("control", "registration",
            "a channel registers by name and its release is accepted, after which the name registers again",
            kBoundMs, kNeedsNodes, Destructive::No, registration);
VEKAR_CHECK("control", "second-registration",
            "a second registration of a name that is registered is refused with EBUSY", kBoundMs, kNeedsNodes,
            Destructive::No, second_registration);
VEKAR_CHECK("control", "foreign-process",
            "a process other than the one that registered a channel can neither exchange on it nor release it",
            kBoundMs, kNeedsNodes, Destructive::No, foreign_process);
VEKAR_CHECK("control", "wait-ends-at-release",
            "a get-message blocked on a channel ends with an error when the channel's registration is released",
            kBoundMs, kNeedsNodes, Destructive::No, wait_ends_at_release);
VEKAR_CHECK("control", "unknown-commands", "command codes the driver does not have are refused", kBoundMs,
            kNeedsNodes, Destructive::No, unknown_codes);
// The only check here that needs the link, as its first half expects the SP kernel's side to be
// connected.
VEKAR_CHECK("control", "server-connected",
            "the server-connected query says yes for the SP kernel's channel and no for a channel no SP app serves",
            kBoundMs, kNeedsNodes | kNeedsLink, Destructive::No, server_connected);

}  // namespace
}  // namespace vekar_check
