// The system service commands on the shared client: system parameters,
// system data, health checks and the loaded-app query.
#define LOG_TAG "vekarlib"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "common/log.h"
#include "services/service_client.h"

using namespace vekar;

// A null client makes with_service_client connect and disconnect around this one call. *value is
// written only after both the exchange and the SP's own result succeed, so on failure the caller's
// variable keeps its old contents.
extern "C" VEKAR_EXPORT int vekar_sp_sysparam_read_ext(int32_t sysparam_id, uint32_t arg1, uint32_t arg2,
                                                       uint32_t* value, vekar_client* client) {
  static constexpr char kRoutine[] = "vekar_sp_sysparam_read_ext";
  const char* const routine = kRoutine;
  // Checked before with_service_client, so a bad call costs no registration and no server wait.
  if (value == nullptr) {
    LOGE_AS(kRoutine, "Undefined sysparam value parameter.\n");
    return -EINVAL;
  }
  return with_service_client(routine, client, false, [&](vekar_client* c) {
    LOGD_AS(routine, "Issue SP_CMD_ID_SYSPARAM_READ (%d).\n", sysparam_id);
    const vekar_sp_sysparam_req req{SP_CMD_ID_SYSPARAM_READ, sysparam_id, arg1, arg2};
    vekar_sp_sysparam_read_resp resp;
    int ret = service_exchange(routine, "SP_CMD_ID_SYSPARAM_READ", c, &req, sizeof(req), &resp, sizeof(resp));
    // This test must come before the one on error_code: service_exchange zero-fills the reply
    // first, so a failed exchange can leave error_code at 0, which would read as success.
    if (ret != 0) return ret;
    // The exchange worked but the SP refused the request; an error_code of -5, for instance,
    // reaches the caller as -EACCES.
    if (resp.error_code != 0) {
      LOGE_AS(routine, "SP SP_CMD_ID_SYSPARAM_READ response error [%d]\n", resp.error_code);
      return sp_error_to_errno(resp.error_code);
    }
    *value = resp.value;
    LOGD_AS(routine, "SP_CMD_ID_SYSPARAM_READ returned value (0x%08X).\n", resp.value);
    return 0;
  });
}

extern "C" VEKAR_EXPORT int vekar_sp_sysparam_write_ext(int32_t sysparam_id, uint32_t arg1, uint32_t arg2,
                                                        vekar_client* client) {
  static constexpr char kRoutine[] = "vekar_sp_sysparam_write_ext";
  const char* const routine = kRoutine;
  return with_service_client(routine, client, false, [&](vekar_client* c) {
    LOGD_AS(routine, "Issue SP_CMD_ID_SYSPARAM_WRITE (%d).\n", sysparam_id);
    const vekar_sp_sysparam_req req{SP_CMD_ID_SYSPARAM_WRITE, sysparam_id, arg1, arg2};
    vekar_sp_error_resp resp;
    int ret = service_exchange(routine, "SP_CMD_ID_SYSPARAM_WRITE", c, &req, sizeof(req), &resp, sizeof(resp));
    if (ret != 0) return ret;
    if (resp.error_code != 0) LOGE_AS(routine, "SP SP_CMD_ID_SYSPARAM_WRITE response error [%d]\n", resp.error_code);
    // No separate success path is needed, since sp_error_to_errno maps 0 to 0.
    return sp_error_to_errno(resp.error_code);
  });
}

// Reads size bytes in pieces, one exchange per piece. The loop runs inside the body, so a null
// client gives one connection for the whole read, not one per piece. If a later piece fails, the
// earlier ones are already in data and only the error is returned.
extern "C" VEKAR_EXPORT int vekar_sp_sysdata_read_ext(int32_t sysdata_id, uint32_t arg1, uint32_t arg2, void* data,
                                                      uint32_t size, vekar_client* client) {
  static constexpr char kRoutine[] = "vekar_sp_sysdata_read_ext";
  const char* const routine = kRoutine;
  if (data == nullptr || size == 0) {
    LOGE_AS(kRoutine, "Data param is NULL.\n");
    return -EINVAL;
  }
  return with_service_client(routine, client, false, [&](vekar_client* c) {
    LOGD_AS(routine, "Issue SP_CMD_ID_SYSDATA_READ (%d).\n", sysdata_id);
    auto* out = static_cast<uint8_t*>(data);
    // The last piece is cut to what is left, so done ends exactly at size and size - done can't
    // wrap. With C as the chunk size and size 2C + 5, the requests ask for C, C and 5 bytes at
    // offsets 0, C and 2C.
    for (uint32_t done = 0; done < size;) {
      const uint32_t chunk = std::min<uint32_t>(size - done, VEKAR_SP_SYSDATA_CHUNK_SIZE);
      const vekar_sp_sysdata_read_req req{SP_CMD_ID_SYSDATA_READ, sysdata_id, arg1, arg2, done, chunk};
      vekar_sp_sysdata_read_resp resp;
      int ret = service_exchange(routine, "SP_CMD_ID_SYSDATA_READ", c, &req, sizeof(req), &resp, sizeof(resp));
      if (ret != 0) return ret;
      LOGD_AS(routine, "SP_CMD_ID_SYSDATA_READ error_code response [%d]\n", static_cast<int32_t>(resp.status));
      // The status is tested before the copy, so the bytes of a refused piece never reach the
      // caller's buffer.
      ret = sp_sysdata_status_to_errno(resp.status);
      if (ret != 0) return ret;
      // Copies chunk bytes, not the whole data field, because a short last piece would otherwise
      // run past the end of the caller's buffer.
      memcpy(out + done, resp.data, chunk);
      done += chunk;
    }
    return 0;
  });
}

// Unlike the read, this sends a single request and refuses larger data instead of splitting it. A
// size of 0 with a non-null pointer is accepted and sent; a null pointer is refused even when size
// is 0.
extern "C" VEKAR_EXPORT int vekar_sp_sysdata_write_ext(int32_t sysdata_id, const void* data, uint32_t size,
                                                       vekar_client* client) {
  static constexpr char kRoutine[] = "vekar_sp_sysdata_write_ext";
  const char* const routine = kRoutine;
  // The memcpy into req.data below relies on this limit.
  if (size > VEKAR_SP_SYSDATA_CHUNK_SIZE) {
    LOGE_AS(kRoutine, "Buffer size %u too large.\n", size);
    return -EINVAL;
  }
  if (data == nullptr) {
    LOGE_AS(kRoutine, "Invalid buffer pointer.\n");
    return -EINVAL;
  }
  return with_service_client(routine, client, true, [&](vekar_client* c) {
    LOGD_AS(routine, "Issue SP_CMD_ID_SYSDATA_WRITE (%d).\n", sysdata_id);
    vekar_sp_sysdata_write_req req;
    // The full structure is sent whatever size is, so the part of req.data past size must be
    // zeroed or it would carry old stack contents.
    memset(&req, 0, sizeof(req));
    req.cmd_id = SP_CMD_ID_SYSDATA_WRITE;
    req.sysdata_id = sysdata_id;
    req.size = size;
    memcpy(req.data, data, size);
    vekar_sp_error_resp resp;
    int ret = service_exchange(routine, "SP_CMD_ID_SYSDATA_WRITE", c, &req, sizeof(req), &resp, sizeof(resp));
    if (ret != 0) return ret;
    LOGD_AS(routine, "SP SP_CMD_ID_SYSDATA_WRITE error code [%d]\n", resp.error_code);
    return sp_error_to_errno(resp.error_code);
  });
}

namespace {

// Both health entry points log argument errors under this name, including vekar_check_sp_health.
constexpr const char kHealthRoutine[] = "vekar_check_sp_health_ext";

// The health check's argument rules, checked before any connection.
bool health_args_valid(uint32_t check_num, const vekar_sp_health_status* status_data) {
  // The parameter is unsigned, so a caller's -1 arrives as 4294967295 and fails this one test; the
  // cast makes the log show -1 again.
  if (check_num >= VEKAR_SP_HEALTH_CHECKS) {
    LOGE_AS(kHealthRoutine, "Illegal check number (%d).\n", static_cast<int>(check_num));
    return false;
  }
  if (status_data == nullptr) {
    LOGE_AS(kHealthRoutine, "status_data is NULL.\n");
    return false;
  }
  return true;
}

}  // namespace

// *status_data is filled only when the SP reports no error; on a failure it's left as the caller
// had it.
extern "C" VEKAR_EXPORT int vekar_check_sp_health_ext(uint32_t check_num, vekar_sp_health_status* status_data,
                                                      vekar_client* client) {
  static constexpr char kRoutine[] = "vekar_check_sp_health_ext";
  const char* const routine = kRoutine;
  if (!health_args_valid(check_num, status_data)) return -EINVAL;
  return with_service_client(routine, client, false, [&](vekar_client* c) {
    const vekar_sp_health_req req{CHECK_SP_HEALTH_CMD_ID, check_num};
    vekar_sp_health_resp resp;
    int ret = service_exchange(routine, "CHECK_SP_HEALTH_CMD_ID", c, &req, sizeof(req), &resp, sizeof(resp));
    if (ret != 0) return ret;
    if (resp.error_code != 0) {
      LOGE_AS(routine, "SP health command response error [%d]\n", resp.error_code);
      return sp_error_to_errno(resp.error_code);
    }
    *status_data = resp.status;
    return 0;
  });
}

// Holds its own connection and passes it on, so the inner call gets a non-null client and doesn't
// connect again. The arguments are checked here as well, to refuse a bad call before connecting.
extern "C" VEKAR_EXPORT int vekar_check_sp_health(uint32_t check_num, vekar_sp_health_status* status_data) {
  static constexpr char kRoutine[] = "vekar_check_sp_health";
  if (!health_args_valid(check_num, status_data)) return -EINVAL;
  vekar_client* client = nullptr;
  int ret = vekar_connect_service_client(&client);
  // A failed connect took no hold, so there is nothing to give back.
  if (ret < 0) return ret;
  ret = vekar_check_sp_health_ext(check_num, status_data, client);
  // A failed disconnect is only logged and doesn't replace the result of the check.
  disconnect_after_command(kRoutine, client);
  return ret;
}

// The answer is the success of the read, not the value, which is fetched only because the read
// refuses a null pointer. False also covers a failed connect, a time-out and a restart.
extern "C" VEKAR_EXPORT bool vekar_is_app_loaded_by_uuid(uint32_t uuid) {
  uint32_t value = 0;
  return vekar_sp_sysparam_read_ext(VEKAR_SP_SYSPARAM_APP_LOADED, uuid, 0, &value, nullptr) == 0;
}
