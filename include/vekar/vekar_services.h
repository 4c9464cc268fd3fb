/* The SP's system service ("cryptoapp"): the shared service client, system
 * parameters and system data, health checks, the loaded-app query; and the
 * SP's own reset through the SP kernel ("sp_kernel"). */
#ifndef VEKAR_SERVICES_H
#define VEKAR_SERVICES_H

#include "vekar/vekar_transport.h"
#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

#ifdef __cplusplus
#define VEKAR_SERVICES_ASSERT(cond) static_assert(cond, #cond)
#else
#define VEKAR_SERVICES_ASSERT(cond) _Static_assert(cond, #cond)
#endif

/* Command identifiers of the system service (first word of every request). */
#define CHECK_SP_HEALTH_CMD_ID 1000
#define SP_CMD_ID_SYSPARAM_READ 1001
#define SP_CMD_ID_SYSPARAM_WRITE 1002
#define SP_CMD_ID_SYSDATA_READ 1003
#define SP_CMD_ID_SYSDATA_WRITE 1004

#define SP_SYSDATA_READ_OK 0x6582F6C8u   /* status word of a good system-data chunk */
#define VEKAR_SP_CMD_TIMEOUT_MS 9000     /* every send and receive of these commands */
#define VEKAR_SP_HEALTH_CHECKS 6         /* checks 0 to 5 */
#define VEKAR_SP_HEALTH_STATUS_SIZE 60
#define VEKAR_SP_SYSDATA_CHUNK_SIZE 256  /* a read chunk and the largest write */
#define VEKAR_SP_SYSPARAM_APP_LOADED 4   /* sysparam id: is the app with this identifier loaded */
#define VEKAR_CMD_RESET_SP 0x52455354u   /* SP kernel reset request ('REST') */

/* All fields are 32-bit little-endian words unless shown otherwise. */

/* Health check: request 8 bytes, reply 64 bytes. */
typedef struct vekar_sp_health_req {
  uint32_t cmd_id;    /* CHECK_SP_HEALTH_CMD_ID */
  uint32_t check_num; /* 0 to 5 */
} vekar_sp_health_req;

/* The status of a health check, passed through unchanged. Check 5 carries the
 * SP's IAR state in bits 16 to 23 of its last 32-bit word (bytes 56 to 59). */
typedef struct vekar_sp_health_status {
  uint8_t data[VEKAR_SP_HEALTH_STATUS_SIZE];
} vekar_sp_health_status;

typedef struct vekar_sp_health_resp {
  int32_t error_code;
  vekar_sp_health_status status;
} vekar_sp_health_resp;

/* System parameter read and write: request 16 bytes; reply 8 (read) or 4
 * (write) bytes. A write's value travels in the argument words. */
typedef struct vekar_sp_sysparam_req {
  uint32_t cmd_id; /* SP_CMD_ID_SYSPARAM_READ or SP_CMD_ID_SYSPARAM_WRITE */
  int32_t sysparam_id;
  uint32_t arg1;
  uint32_t arg2;
} vekar_sp_sysparam_req;

typedef struct vekar_sp_sysparam_read_resp {
  int32_t error_code;
  uint32_t value;
} vekar_sp_sysparam_read_resp;

/* Reply of the system-parameter and system-data writes. */
typedef struct vekar_sp_error_resp {
  int32_t error_code;
} vekar_sp_error_resp;

/* System data read, one request per chunk of at most 256 bytes: request 24
 * bytes, reply 260 bytes. */
typedef struct vekar_sp_sysdata_read_req {
  uint32_t cmd_id; /* SP_CMD_ID_SYSDATA_READ */
  int32_t sysdata_id;
  uint32_t arg1;
  uint32_t arg2;
  uint32_t chunk_offset; /* bytes already read */
  uint32_t chunk_size;   /* 1 to 256 */
} vekar_sp_sysdata_read_req;

typedef struct vekar_sp_sysdata_read_resp {
  uint32_t status; /* SP_SYSDATA_READ_OK on success */
  uint8_t data[VEKAR_SP_SYSDATA_CHUNK_SIZE]; /* the first chunk_size bytes count */
} vekar_sp_sysdata_read_resp;

/* System data write: request 268 bytes (the largest message), reply 4 bytes. */
typedef struct vekar_sp_sysdata_write_req {
  uint32_t cmd_id; /* SP_CMD_ID_SYSDATA_WRITE */
  int32_t sysdata_id;
  uint32_t size;   /* 0 to 256 */
  uint8_t data[VEKAR_SP_SYSDATA_CHUNK_SIZE]; /* zero-filled beyond size */
} vekar_sp_sysdata_write_req;

VEKAR_SERVICES_ASSERT(sizeof(vekar_sp_health_req) == 8);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_health_req, check_num) == 4);
VEKAR_SERVICES_ASSERT(sizeof(vekar_sp_health_status) == 60);
VEKAR_SERVICES_ASSERT(sizeof(vekar_sp_health_resp) == 64);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_health_resp, status) == 4);
VEKAR_SERVICES_ASSERT(sizeof(vekar_sp_sysparam_req) == 16);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysparam_req, sysparam_id) == 4);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysparam_req, arg1) == 8);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysparam_req, arg2) == 12);
VEKAR_SERVICES_ASSERT(sizeof(vekar_sp_sysparam_read_resp) == 8);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysparam_read_resp, value) == 4);
VEKAR_SERVICES_ASSERT(sizeof(vekar_sp_error_resp) == 4);
VEKAR_SERVICES_ASSERT(sizeof(vekar_sp_sysdata_read_req) == 24);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysdata_read_req, sysdata_id) == 4);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysdata_read_req, arg1) == 8);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysdata_read_req, arg2) == 12);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysdata_read_req, chunk_offset) == 16);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysdata_read_req, chunk_size) == 20);
VEKAR_SERVICES_ASSERT(sizeof(vekar_sp_sysdata_read_resp) == 260);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysdata_read_resp, data) == 4);
VEKAR_SERVICES_ASSERT(sizeof(vekar_sp_sysdata_write_req) == VEKAR_MAX_MSG_SIZE);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysdata_write_req, sysdata_id) == 4);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysdata_write_req, size) == 8);
VEKAR_SERVICES_ASSERT(offsetof(vekar_sp_sysdata_write_req, data) == 12);

/* The shared system service client: null when none is registered. After an SP
 * restart it keeps its old value, which then only identifies the released
 * client (commands given it bail out with -ERESTART). Written under the
 * library's lock and read by commands without it: read it with
 * __atomic_load_n. */
VEKAR_EXPORT extern vekar_client* g_service_client;
/* Number of users holding the shared client. Also written by the restart
 * callback on the notification thread: access it with __atomic_load_n /
 * __atomic_store_n. */
VEKAR_EXPORT extern uint32_t g_active_service_client_counter;
/* 1 once the restart callback has run and no connection has been made since
 * (atomic access as above). */
VEKAR_EXPORT extern uint8_t is_SSR_flag;

/* Takes a hold on the shared client, registering it (and waiting up to about
 * 1 s for the SP side) when nobody holds it. *client must be null on entry;
 * on 0 it holds the shared client. -EINVAL, -ENODEV (link down, registration
 * failed), -ETIMEDOUT (no SP side). */
VEKAR_EXPORT int vekar_connect_service_client(vekar_client** client);
/* Gives the hold back; the last one unregisters the shared client. 0, the
 * unregistration's result, or -EINVAL for a client that is not the shared
 * one. A client released by an SP restart is let go with 0. */
VEKAR_EXPORT int vekar_disconnect_service_client(vekar_client* client);

/* The commands. With a null client each connects for itself for the duration
 * of the call. A client that is no longer the shared one (an SP restart
 * released it) gets -ERESTART (-85) and nothing is sent. SP error codes are
 * mapped to negated errno values. */
VEKAR_EXPORT int vekar_sp_sysparam_read_ext(int32_t sysparam_id, uint32_t arg1, uint32_t arg2, uint32_t* value,
                                            vekar_client* client);
VEKAR_EXPORT int vekar_sp_sysparam_write_ext(int32_t sysparam_id, uint32_t arg1, uint32_t arg2,
                                             vekar_client* client);
/* Reads `size` bytes (any size) in chunks of at most 256 bytes; a failed chunk
 * leaves the earlier ones in `data`. */
VEKAR_EXPORT int vekar_sp_sysdata_read_ext(int32_t sysdata_id, uint32_t arg1, uint32_t arg2, void* data,
                                           uint32_t size, vekar_client* client);
/* Writes at most 256 bytes. */
VEKAR_EXPORT int vekar_sp_sysdata_write_ext(int32_t sysdata_id, const void* data, uint32_t size,
                                            vekar_client* client);
/* Runs health check 0 to 5 and stores its status. */
VEKAR_EXPORT int vekar_check_sp_health_ext(uint32_t check_num, vekar_sp_health_status* status_data,
                                           vekar_client* client);
VEKAR_EXPORT int vekar_check_sp_health(uint32_t check_num, vekar_sp_health_status* status_data);
/* Whether the SP has loaded the app with this identifier in this boot; false
 * whenever the query fails. */
VEKAR_EXPORT bool vekar_is_app_loaded_by_uuid(uint32_t uuid);

/* The shared client's restart callback (called on the notification thread). */
VEKAR_EXPORT void service_client_notify_ssr_cb(void);

/* Asks the SP kernel to reset the SP and waits (up to 30 s) until the restart
 * has been seen. 0, -ENOMEM or -EFAULT. */
VEKAR_EXPORT int vekar_reset_sp_subsystem(void);

VEKAR_EXTERN_C_END

#endif
