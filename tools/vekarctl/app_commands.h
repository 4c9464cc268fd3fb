// The channel-name form of app-loaded, shared by the command files.
#pragma once

#include <stdint.h>

#include <string>

#include "report.h"
#include "vekar.h"

namespace vekarctl {

// The identifier the (emulated) SP gives the app of a channel: the 32-bit
// FNV-1a hash of the channel name as a load request carries it (at most 15
// characters).
inline uint32_t app_identifier_of_channel(const std::string& ch_name) {
  uint32_t id = 0x811C9DC5u;
  for (unsigned char c : ch_name.substr(0, VEKAR_APP_NAME_SIZE - 1)) {
    id ^= c;
    id *= 0x01000193u;
  }
  return id;
}

// app-loaded CHANNEL: whether the SP has the app loaded, and what its
// loaded-app property says.
inline int app_loaded_by_channel(const std::string& ch_name) {
  const uint32_t id = app_identifier_of_channel(ch_name);
  const bool loaded = vekar_is_app_loaded_by_uuid(id);
  const bool property = vekar_is_app_loaded(ch_name.c_str());
  put("uuid", id);
  put("loaded", loaded);
  put("channel", ch_name);
  put("property_loaded", property);
  say("app %s (0x%08x) is %s; its loaded-app property says %s\n", ch_name.c_str(), id,
      loaded ? "loaded" : "not loaded", property ? "loaded" : "not loaded");
  return kOk;
}

}  // namespace vekarctl
