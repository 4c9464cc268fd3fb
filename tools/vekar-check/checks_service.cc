// The SP's system service on "cryptoapp": every health check and the reads of
// the read-only system parameters, with the reply sizes the commands have;
// and the SP's IAR state as the IAR service and health check 5 report it,
// against this side's state file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <vekar_base/unique_fd.h>

#include "check.h"
#include "driver.h"

namespace vekar_check {
namespace {

constexpr uint32_t kBoundMs = 30000;
constexpr const char* kServiceChannel = "cryptoapp";
constexpr const char* kIarChannel = "sp_nvm";
constexpr const char* kStateFile = "/mnt/vendor/kivnvm/iar_db/iar_state.bin";
constexpr uint32_t kIarStatusSuccess = 0x14D8;
constexpr size_t kHealthReplySize = 64;
constexpr size_t kSysparamReplySize = 8;

// These sizes are what is sent and what replies are measured against, so a changed struct layout
// stops the build instead of failing on the device.
static_assert(sizeof(vekar_sp_health_req) == 8);
static_assert(sizeof(vekar_sp_health_resp) == kHealthReplySize);
static_assert(sizeof(vekar_sp_sysparam_req) == 16);
static_assert(sizeof(vekar_sp_sysparam_read_resp) == kSysparamReplySize);

// One command on the service's channel: the reply's size must be `size` and
// its word 0 (the SP's error code) 0. The reply is left in `resp`.
std::string command_problem(const Client& client, const std::string& what, const void* req, uint32_t req_size,
                            size_t size, uint8_t (&resp)[VEKAR_MAX_MSG_SIZE]) {
  // The buffer is taken as a reference to an array, so sizeof gives its full size here and not
  // that of a pointer.
  memset(resp, 0, sizeof(resp));
  const int rc = client.exchange(req, req_size, resp, sizeof(resp), VEKAR_SP_CMD_TIMEOUT_MS);
  if (rc < 0) return what + " failed with " + errno_name(rc);
  // Checked before word 0 is read: both expected sizes, 64 and 8, are larger than the 4 bytes of
  // the code, so the code is known to come from the reply and not from the zeroed buffer.
  if (static_cast<size_t>(rc) != size) {
    return what + " was answered with " + std::to_string(rc) + " bytes, not " + std::to_string(size);
  }
  int32_t code = 0;
  memcpy(&code, resp, sizeof(code));
  if (code != 0) return what + " was answered with the SP error code " + std::to_string(code);
  return "";
}

// One client serves all the checks, and the first failing one ends the loop. Beyond the size and
// word 0, the contents of the replies are not looked at.
Outcome health(const Options&) {
  Client client(kServiceChannel);
  if (!client.ok()) return fail(no_client(kServiceChannel));
  if (!client.wait_for_server()) return fail(no_server(kServiceChannel));
  for (uint32_t check = 0; check < VEKAR_SP_HEALTH_CHECKS; ++check) {
    vekar_sp_health_req req{CHECK_SP_HEALTH_CMD_ID, check};
    uint8_t resp[VEKAR_MAX_MSG_SIZE];
    const std::string p = command_problem(client, "health check " + std::to_string(check), &req, sizeof(req),
                                          kHealthReplySize, resp);
    if (!p.empty()) return fail(p);
  }
  return pass("checks 0 to 5 answered 64 bytes with error code 0");
}

// Reads the ids in the options, in their order and with duplicates kept. An empty list passes
// without sending a request.
Outcome sysparams(const Options& o) {
  Client client(kServiceChannel);
  if (!client.ok()) return fail(no_client(kServiceChannel));
  if (!client.wait_for_server()) return fail(no_server(kServiceChannel));
  std::string seen;
  for (int32_t id : o.sysparam_ids) {
    vekar_sp_sysparam_req req;
    // Clears the whole request first, so whatever is not set below goes out as zero and not as
    // leftover stack bytes.
    memset(&req, 0, sizeof(req));
    req.cmd_id = SP_CMD_ID_SYSPARAM_READ;
    req.sysparam_id = id;
    const std::string what = "the read of system parameter " + std::to_string(id);
    uint8_t resp[VEKAR_MAX_MSG_SIZE];
    if (std::string p = command_problem(client, what, &req, sizeof(req), kSysparamReplySize, resp); !p.empty()) {
      return fail(p);
    }
    vekar_sp_sysparam_read_resp reply;
    memcpy(&reply, resp, sizeof(reply));
    const uint32_t value = reply.value;
    char text[48];
    // Id 1 with the value 16 is shown as "1 = 0x00000010"; the entries are joined with commas.
    snprintf(text, sizeof(text), "%d = 0x%08X", id, value);
    seen += (seen.empty() ? "" : ", ") + std::string(text);
  }
  return pass(seen.empty() ? "no system parameters named" : seen);
}

// Used for texts only. A number without a name, such as 2, becomes "unknown" but is still compared
// as a number by iar_state.
const char* state_name(int32_t state) {
  switch (state) {
    case 0: return "disabled";
    case 1: return "initialized";
    case 3: return "activated";
    case 7: return "end of life";
  }
  return "unknown";
}

std::string state_text(int32_t state) { return std::to_string(state) + " (" + state_name(state) + ")"; }

// This side's state as every reader but activation takes it: the file's
// value, 0 when there is none or it cannot be read.
int32_t this_side_state(std::string* note) {
  // Takes the first 4 bytes in this machine's byte order; a longer file is accepted. When 0 is
  // returned for want of a value, the note says why, and its leading space lets the caller append
  // it directly to a text.
  vekar::unique_fd fd(open(kStateFile, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    *note = errno == ENOENT ? " (no state file)" : " (the state file cannot be read: " + errno_name(errno) + ")";
    return 0;
  }
  int32_t state = 0;
  if (read(fd.get(), &state, sizeof(state)) != static_cast<ssize_t>(sizeof(state))) {
    *note = " (the state file is short)";
    return 0;
  }
  return state;
}

// Compares three views of one state in turn: GET_STATUS, health check 5 and the state file. The
// two reports of the SP must agree with each other before the file is held against them, so a
// mismatch at the end is between the SP and this side.
Outcome iar_state(const Options&) {
  {
    // GET_STATUS reports every failure alike: first see that the IAR service is there.
    Client nvm(kIarChannel);
    if (!nvm.ok()) return fail(no_client(kIarChannel));
    if (!nvm.wait_for_server()) return fail(no_server(kIarChannel));
  }
  // The inner block has ended by now, so its client on the channel is released before the library
  // is asked for the status.
  uint32_t status = 0;
  const int rc = iar_get_status(&status);
  if (rc != 0) return fail("GET_STATUS on sp_nvm failed with " + errno_name(rc));
  char hex[16];
  snprintf(hex, sizeof(hex), "0x%08X", status);
  // The low 16 bits must be the success word, and bits 16 to 23 carry the state: 0x000314D8 passes
  // this test and gives state 3, activated. The top 8 bits are ignored.
  if ((status & 0xFFFF) != kIarStatusSuccess) return fail(std::string("GET_STATUS answered the status word ") + hex);
  const int32_t sp = static_cast<int32_t>((status >> 16) & 0xFF);

  vekar_sp_health_status health;
  memset(&health, 0, sizeof(health));
  const int hrc = vekar_check_sp_health(5, &health);
  if (hrc != 0) return fail("health check 5 failed with " + errno_name(hrc));
  uint32_t last = 0;
  // The state sits in the last 4 bytes of the health status, again in bits 16 to 23. Copying them
  // out avoids a misaligned read.
  memcpy(&last, reinterpret_cast<const uint8_t*>(&health) + VEKAR_SP_HEALTH_STATUS_SIZE - 4, sizeof(last));
  const int32_t from_health = static_cast<int32_t>((last >> 16) & 0xFF);
  if (from_health != sp) {
    return fail("GET_STATUS reports the SP's IAR state " + state_text(sp) + ", health check 5 " + state_text(from_health));
  }

  std::string note;
  const int32_t mine = this_side_state(&note);
  // Without a state file this side counts as 0, so an SP that reports 0 still agrees, and the pass
  // text then ends in "(no state file)".
  if (mine != sp) {
    std::string what = "the SP's IAR state is " + state_text(sp) + ", this side's " + state_text(mine) + note;
    // Added just for an SP that is activated while this side is not, for example 3 against 1;
    // other mismatches are reported without this hint.
    if (sp == 3 && mine != 3) what += ": IAR recovery is needed";
    return fail(what);
  }
  return pass("the SP and this side agree: " + state_text(sp) + note);
}

constexpr uint32_t kNeeds = kNeedsNodes | kNeedsLink;

VEKAR_CHECK("service", "health", "health checks 0 to 5 are answered with 64 bytes and error code 0", kBoundMs,
            kNeeds, Destructive::No, health);
VEKAR_CHECK("service", "sysparams",
            "reads of the read-only system parameters are answered with 8 bytes and error code 0", kBoundMs, kNeeds,
            Destructive::No, sysparams);
VEKAR_CHECK("service", "iar-state",
            "the SP's IAR state, as the IAR service and health check 5 report it, agrees with this side's state file",
            kBoundMs, kNeeds, Destructive::No, iar_state);

}  // namespace
}  // namespace vekar_check
