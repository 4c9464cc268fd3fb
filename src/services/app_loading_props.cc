// The loaded-app properties: "vendor.vekar.load." + channel name, "1" after a
// successful load, "0" after a reset; a missing property counts as "0".
#define LOG_TAG "vekarlib"

#include <cutils/properties.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/log.h"
#include "vekar/vekar_app_load.h"

namespace {

constexpr size_t kPropNameSize = 32;  // the channel name keeps its first 13 characters
constexpr char kPropMarker[] = "vendor.vekar.load";

// snprintf cuts the result to 31 characters and terminates it, so channels that agree in their
// first 13 characters share one property.
void app_loaded_prop_name(const char* ch_name, char (&name)[kPropNameSize]) {
  snprintf(name, sizeof(name), "%s%s", VEKAR_APP_LOADED_PROP_PREFIX, ch_name);
}

}  // namespace

extern "C" VEKAR_EXPORT bool vekar_is_app_loaded(const char* ch_name) {
  if (ch_name == nullptr) return false;
  char name[kPropNameSize];
  app_loaded_prop_name(ch_name, name);
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(name, value, "0");
  // A value that does not start with a number parses as 0 and counts as not loaded.
  return strtol(value, nullptr, 10) != 0;
}

// True means that ch_name was not null, not that the property was stored.
extern "C" VEKAR_EXPORT bool vekar_set_app_load_status(const char* ch_name) {
  static constexpr char kRoutine[] = "vekar_set_app_load_status";
  if (ch_name == nullptr) {
    LOGE_AS(kRoutine, "Invalid param.\n");
    return false;
  }
  char name[kPropNameSize];
  app_loaded_prop_name(ch_name, name);
  property_set(name, "1");  // the service's answer is not looked at
  return true;
}

// Runs once for each property that property_list visits. The marker may stand anywhere in the
// name, and the old value is not compared before the reset.
extern "C" VEKAR_EXPORT void prop_list_callback(const char* prop_name, const char* value, void* /*cookie*/) {
  static constexpr char kRoutine[] = "prop_list_callback";
  if (prop_name == nullptr || value == nullptr) return;
  if (strstr(prop_name, kPropMarker) == nullptr) return;
  LOGD_AS(kRoutine, "reset prop [%s].\n", prop_name);
  property_set(prop_name, "0");
}

extern "C" VEKAR_EXPORT int vekar_reset_all_app_loaded_prop(void) {
  static constexpr char kRoutine[] = "vekar_reset_all_app_loaded_prop";
  LOGI_AS(kRoutine, "start reset all vekarlib apploaded props.\n");
  // The result is that of the walk itself; a failed property_set inside the callback does not show
  // in it.
  return property_list(prop_list_callback, nullptr);
}
