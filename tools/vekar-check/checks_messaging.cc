// Messaging on the echo channel: exchanges of the smallest, a middle and the
// largest size, a message one byte too large, a get-message that times out,
// and the round-trip time.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "check.h"
#include "driver.h"

namespace vekar_check {
namespace {

using Clock = std::chrono::steady_clock;

// Three exchange time-outs of 5000 ms add up to 15 s, which stays under this 20 s bound.
constexpr uint32_t kBoundMs = 20000;
constexpr uint32_t kExchangeTimeoutMs = 5000;
constexpr uint32_t kShortTimeoutMs = 100;
// An odd count, so the sorted times have a single middle element.
constexpr int kRounds = 25;

// Byte i is (i * 13 + 5) mod 256: 5, 18, 31, and at i = 20 the sum 265 wraps to 9. As 13 is odd,
// the values repeat only after 256 bytes, so a shifted or swapped byte shows up in the comparison.
std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
  return bytes;
}

// One echoed exchange of `size` bytes; empty when it came back as sent.
std::string echo_problem(const Client& client, size_t size) {
  const std::vector<uint8_t> req = pattern(size);
  uint8_t resp[VEKAR_MAX_MSG_SIZE];
  // The pattern starts with 5, so a reply that claims the right size but wrote nothing leaves
  // zeros here and fails the comparison.
  memset(resp, 0, sizeof(resp));
  const int rc = client.exchange(req.data(), static_cast<uint32_t>(size), resp, sizeof(resp), kExchangeTimeoutMs);
  const std::string what = "the exchange of " + std::to_string(size) + " bytes";
  if (rc < 0) return what + " failed with " + errno_name(rc);
  // The negative case has to be gone before this cast, which would turn it into a huge size. The
  // sizes must also agree before memcmp, or it would compare bytes the reply did not fill.
  if (static_cast<size_t>(rc) != size) return what + " was answered with " + std::to_string(rc) + " bytes";
  if (memcmp(resp, req.data(), size) != 0) return what + " came back with other bytes";
  return "";
}

Outcome exchanges(const Options& o) {
  Client client(o.echo_channel);
  if (!client.ok()) return fail(no_client(o.echo_channel));
  // Ends at the first size that fails, so the reason names the smallest failing one.
  for (size_t size : {size_t{1}, size_t{64}, size_t{VEKAR_MAX_MSG_SIZE}}) {
    if (std::string p = echo_problem(client, size); !p.empty()) return fail(p);
  }
  return pass("1, 64 and 268 bytes echoed on " + o.echo_channel);
}

// Goes through driver_send, which sets no size limit of its own, so the refusal has to come from
// below it. The client carries no data here; it holds the channel's registration while the command
// runs by name.
Outcome oversize(const Options& o) {
  Client client(o.echo_channel);
  if (!client.ok()) return fail(no_client(o.echo_channel));
  const std::vector<uint8_t> req = pattern(VEKAR_MAX_MSG_SIZE + 1);
  const int rc = driver_send(o.echo_channel, req.data(), static_cast<uint32_t>(req.size()), kExchangeTimeoutMs);
  // A result of 0 counts as accepted too. Any negative result is a refusal, and the pass text
  // names the errno because no particular one is demanded.
  if (rc >= 0) {
    uint8_t sink[VEKAR_MAX_MSG_SIZE];
    driver_get(o.echo_channel, sink, sizeof(sink), kShortTimeoutMs);  // whatever answer it got
    return fail("the driver accepted a message of 269 bytes (result " + std::to_string(rc) + ")");
  }
  return pass("a message of 269 bytes was refused with " + errno_name(rc));
}

Outcome short_timeout(const Options& o) {
  Client client(o.echo_channel);
  if (!client.ok()) return fail(no_client(o.echo_channel));
  uint8_t buf[VEKAR_MAX_MSG_SIZE];
  const auto start = Clock::now();
  const int rc = driver_get(o.echo_channel, buf, sizeof(buf), kShortTimeoutMs);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (rc >= 0) return fail("a get-message with nothing sent returned " + std::to_string(rc));
  if (rc != -ETIMEDOUT) return fail("a get-message with nothing sent failed with " + errno_name(rc) + ", not ETIMEDOUT");
  // Allows 5 ms for early wake-ups and for the cast, which cuts off fractions: 95 ms passes, 94 ms
  // fails. The upper limit below is ten times the time-out, so 1000 ms passes and 1001 ms fails.
  if (ms + 5 < kShortTimeoutMs) return fail("a get-message of 100 ms timed out after " + std::to_string(ms) + " ms");
  if (ms > 10 * kShortTimeoutMs) {
    return fail("a get-message of 100 ms took " + std::to_string(ms) + " ms to time out");
  }
  return pass("ETIMEDOUT after " + std::to_string(ms) + " ms (time-out 100 ms)");
}

Outcome round_trip(const Options& o) {
  Client client(o.echo_channel);
  if (!client.ok()) return fail(no_client(o.echo_channel));
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    // The time covers building the pattern and comparing the reply as well as the exchange, but
    // not the registration above. One bad echo ends the measurement.
    if (std::string p = echo_problem(client, 64); !p.empty()) return fail(p);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // With 25 sorted times the median is times[12], with twelve on either side; front and back are
  // the extremes.
  std::sort(times.begin(), times.end());
  char text[128];
  snprintf(text, sizeof(text), "median %.3f ms over %d exchanges of 64 bytes (fastest %.3f, slowest %.3f)",
           times[times.size() / 2], kRounds, times.front(), times.back());
  return pass(text);
}

constexpr uint32_t kNeeds = kNeedsNodes | kNeedsLink | kNeedsEcho;

VEKAR_CHECK("messaging", "exchange", "an exchange of 1, 64 and 268 bytes on the echo channel returns the bytes sent",
            kBoundMs, kNeeds, Destructive::No, exchanges);
VEKAR_CHECK("messaging", "oversize", "a message of 269 bytes is refused by the driver", kBoundMs, kNeeds,
            Destructive::No, oversize);
VEKAR_CHECK("messaging", "short-timeout",
            "a get-message with a 100 ms time-out and nothing to receive fails with ETIMEDOUT after about that time",
            kBoundMs, kNeeds, Destructive::No, short_timeout);
VEKAR_CHECK("messaging", "round-trip", "the round-trip time of a 64-byte exchange (median of 25)", kBoundMs, kNeeds,
            Destructive::No, round_trip);

}  // namespace
}  // namespace vekar_check
