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

#include "iar_subcommands.h"
#include "vekar.h"

namespace {

constexpr const char kIarChannel[] = "sp_nvm";
constexpr uint32_t kCalcCmac = 0x49415243;  // 'IARC'
constexpr uint32_t kTimeoutMs = 5000;
constexpr int kServerPolls = 100;            // 10 ms apart

int fw_updated(const std::vector<std::string>& args) {
  if (!args.empty()) return 2;
  bool updated = false;
  const int rc = iar_check_if_fw_update(&updated);
  if (rc != 0) return vekarctl::fail("iar fw-updated", rc);
  printf("firmware %s\n", updated ? "updated" : "not updated");
  return 0;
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
  if (!args.empty()) return 2;
  const int count = iar_check_kiv_images_update();
  if (count < 0) return vekarctl::fail("iar update: update check", count);
  if (count == 0) {
    printf("no updated images\n");
    return 0;
  }
  if (count > MAX_UPDATED_APPS) {
    fprintf(stderr, "vekarctl: iar update: SET_BUF refused, status 0x%x\n", static_cast<unsigned>(count));
    return 1;
  }
  printf("%d updated images\n", count);
  uint32_t status = 0;
  int rc = calc_cmac(&status);
  if (rc != 0) return vekarctl::fail("iar update: CALC_CMAC", rc);
  printf("CALC_CMAC status 0x%x\n", status);
  rc = iar_store_new_images_cmac(status);
  if (rc != 0) return vekarctl::fail("iar update: store", rc);
  printf("new CMACs stored, SP reset\n");
  return 0;
}

}  // namespace

VEKARCTL_IAR_SUBCOMMAND("fw-updated", fw_updated);
VEKARCTL_IAR_SUBCOMMAND("update", update);
