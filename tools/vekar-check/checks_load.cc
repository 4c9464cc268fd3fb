// Loading a given app image into the SP and talking to it (only with
// --allow-load FILE). The app's channel is the file's base name up to its
// first dot.
#include <string.h>

#include <string>

#include "check.h"
#include "driver.h"

namespace vekar_check {
namespace {

constexpr uint32_t kBoundMs = 60000;
constexpr uint32_t kTimeoutMs = 5000;

Outcome load_and_talk(const Options& o) {
  const std::string channel = load_channel(o.load_file);
  if (channel.empty() || channel.size() >= VEKAR_CH_NAME_SIZE) {
    return fail("no channel name can be taken from " + o.load_file);
  }
  const int rc = vekar_load_app(channel.c_str(), o.load_file.c_str());
  if (rc != 0) return fail("loading " + o.load_file + " as " + channel + " failed with " + errno_name(rc));
  Client client(channel);
  if (!client.ok()) return fail(no_client(channel));
  if (!client.wait_for_server()) return fail(no_server(channel) + " after its load");
  const uint8_t req[4] = {'p', 'i', 'n', 'g'};
  uint8_t resp[VEKAR_MAX_MSG_SIZE];
  const int n = client.exchange(req, sizeof(req), resp, sizeof(resp), kTimeoutMs);
  if (n < 0) return fail("a request to the loaded app " + channel + " failed with " + errno_name(n));
  return pass(o.load_file + " loaded as " + channel + "; it answered a 4-byte request with " + std::to_string(n) + " bytes");
}

VEKAR_CHECK("load", "app", "a given app image loads into the SP, and the app answers a request on its channel",
            kBoundMs, kNeedsNodes | kNeedsLink, Destructive::Load, load_and_talk);

}  // namespace

std::string load_channel(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  return base.substr(0, base.find('.'));
}

}  // namespace vekar_check
