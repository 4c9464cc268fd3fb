// "vekarctl iar" after an image update: whether the firmware changed, and the
// whole update path as a vendor daemon runs it: the library's update check,
// CALC_CMAC sent to the SP's IAR service by this tool itself over a channel
// of its own, and the library's store of the new CMACs (which resets the SP).
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command.h"
#include "iar_activation.h"
#include "progress.h"
#include "vekar.h"

namespace {

using vekarctl::put;

constexpr const char kIarChannel[] = "sp_nvm";
constexpr uint32_t kCalcCmac = 0x49415243;  // 'IARC'
constexpr uint32_t kTimeoutMs = 5000;
constexpr int kServerPolls = 100;            // 10 ms apart

int fw_updated(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  bool updated = false;
  const int rc = iar_check_if_fw_update(&updated);
  if (rc != 0) return vekarctl::fail("iar fw-updated", "iar_check_if_fw_update", rc);
  put("updated", updated);
  vekarctl::say("firmware %s\n", updated ? "updated" : "not updated");
  return vekarctl::kOk;
}

// CALC_CMAC on the IAR service: 0 with its status word, or a negated errno.
int calc_cmac(uint32_t* status) {
  const vekar_client_info info = {kIarChannel, nullptr};
  vekar_client* client = vekar_register_client(&info);
  if (client == nullptr) return -ENODEV;
  int polls = 0;
  while (!vekar_client_is_server_connected(client) && ++polls < kServerPolls) usleep(10 * 1000);
  int rc = -ENOTCONN;
  if (polls < kServerPolls) {
    const uint32_t cmd = kCalcCmac;
    rc = vekar_client_send_message_sync(client, &cmd, sizeof(cmd), status, sizeof(*status), kTimeoutMs);
    if (rc >= 0) rc = rc == static_cast<int>(sizeof(*status)) ? 0 : -EPROTO;
  }
  vekar_unregister_client(client);
  return rc;
}

int update(const std::vector<std::string>& args) {
  if (!args.empty()) return vekarctl::kUsageError;
  int count;
  {
    vekarctl::Progress progress("checking the images for updates");
    count = iar_check_kiv_images_update();
  }
  if (count < 0) return vekarctl::fail("iar update: update check", "iar_check_kiv_images_update", count);
  if (count > MAX_UPDATED_APPS) {
    char message[64];
    snprintf(message, sizeof(message), "SET_BUF refused, status 0x%x", static_cast<unsigned>(count));
    return vekarctl::refused("iar update", "iar_check_kiv_images_update", count, message);
  }
  put("updated", count);
  if (count == 0) {
    std::string why;
    const bool activated = vekarctl::iar_activated_here(&why);
    put("activated", activated);
    if (activated) {
      vekarctl::say("no updated images\n");
    } else {
      vekarctl::say("no updated images: %s, and updates are looked for only once it is\n", why.c_str());
    }
    return vekarctl::kOk;
  }
  vekarctl::say("%d updated images\n", count);
  uint32_t status = 0;
  int rc;
  {
    vekarctl::Progress progress("CALC_CMAC on the SP's IAR service");
    rc = calc_cmac(&status);
  }
  if (rc != 0) return vekarctl::fail("iar update: CALC_CMAC", "vekar_client_send_message_sync", rc);
  put("calc_status", status);
  vekarctl::say("CALC_CMAC status 0x%x\n", status);
  {
    vekarctl::Progress progress("storing the new CMACs and resetting the SP");
    rc = iar_store_new_images_cmac(status);
  }
  if (rc > 0) {
    char message[64];
    snprintf(message, sizeof(message), "CALC_CMAC status 0x%x refused", static_cast<unsigned>(rc));
    return vekarctl::refused("iar update: store", "iar_store_new_images_cmac", rc, message);
  }
  if (rc != 0) return vekarctl::fail("iar update: store", "iar_store_new_images_cmac", rc);
  vekarctl::say("new CMACs stored, SP reset\n");
  return vekarctl::kOk;
}

}  // namespace

namespace vekarctl {

std::vector<Command> iar_update_commands() {
  return {
      {"iar fw-updated", "", "tell whether the firmware file differs from the activated one",
       "updated (bool)", fw_updated, true},
      {"iar update", "",
       "run the update path: find the updated images, have the SP calculate their CMACs, store them and "
       "reset the SP",
       "updated (count of updated images); activated (bool, with no updated images: whether IAR is activated on "
       "this side); calc_status (CALC_CMAC's status word)", update},
  };
}

}  // namespace vekarctl
