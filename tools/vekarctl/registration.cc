/*
 * Checks channel names given as arguments and registers clients so that a long wait is announced
 * and a failure explained. A null client carries no reason, so register_client() times the library
 * call and picks the explanation from how long it took.
 */
#include "registration.h"

#include <chrono>

#include "args.h"
#include "progress.h"
#include "report.h"

namespace vekarctl {
namespace {

// The library gives up on a held name after about 60 s of retries; any
// other refusal comes at once.
constexpr std::chrono::seconds kHeldNameWait{1};

}  // namespace

bool channel_arg(const std::string& text) {
  if (text.empty()) {
    bad_usage("a channel name is needed");
    return false;
  }
  // The size counts the terminating null: at 32, a name of 31 characters passes and one of 32 is
  // refused.
  if (text.size() >= VEKAR_CH_NAME_SIZE) {
    bad_usage("channel name '%s' has %zu characters; at most %d are taken", text.c_str(), text.size(),
              VEKAR_CH_NAME_SIZE - 1);
    return false;
  }
  return true;
}

vekar_client* register_client(const std::string& what, const std::string& ch_name, vekar_ssr_cb on_restart) {
  const vekar_client_info info{ch_name.c_str(), on_restart};
  const auto start = std::chrono::steady_clock::now();
  vekar_client* client;
  {
    // The scope ends the progress before refused() writes: its destructor joins the thread, clears
    // the line and gives stderr back.
    Progress progress("waiting to register on " + ch_name + ": another process holds it (the driver is asked again for up to 60 s)",
                      std::chrono::duration_cast<std::chrono::milliseconds>(kHeldNameWait));
    client = vekar_register_client(&info);
  }
  if (client != nullptr) return client;
  if (std::chrono::steady_clock::now() - start >= kHeldNameWait) {
    refused(what, "vekar_register_client", 0,
            "cannot register a client on " + ch_name +
                ": another process holds its registration (a client or server of the name; the driver refused it "
                "for 60 s)");
  } else {
    refused(what, "vekar_register_client", 0, "cannot register a client on " + ch_name);
  }
  return nullptr;
}

}  // namespace vekarctl
