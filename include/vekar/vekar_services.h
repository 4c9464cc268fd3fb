/**
 * @file vekar_services.h
 * @brief The SP's system service ("cryptoapp"): the shared service client,
 * system parameters and system data, health checks, the loaded-app query;
 * and the SP's own reset through the SP kernel ("sp_kernel").
 *
 * @par The shared client
 * All system-service commands of a process share one client channel to
 * "cryptoapp", counted by its users. A caller that sends several commands
 * connects once, passes the client to each and disconnects at the end; with
 * a null client each command connects for itself for the duration of the
 * call. The client is registered with a restart callback: when the SP
 * restarts, the callback releases it and sets the use count to 0, and a
 * command given the old client returns -ERESTART (-85) without sending
 * anything. The holder then disconnects (0) and connects again once the link
 * is up.
 * @code
 * vekar_client* c = NULL;
 * if (vekar_connect_service_client(&c) == 0) {
 *   uint32_t v;
 *   int r = vekar_sp_sysparam_read_ext(1, 0, 0, &v, c);
 *   if (r == -ERESTART) {                 // the SP restarted since the connect
 *     vekar_disconnect_service_client(c);
 *     c = NULL;
 *     vekar_wait_for_sp_link_up();
 *     vekar_connect_service_client(&c);
 *   }
 *   ...
 *   vekar_disconnect_service_client(c);
 * }
 * @endcode
 *
 * @par Threads and locks
 * Connecting and disconnecting hold the service client's lock for the whole
 * call (a connect includes the registration, which takes the channel lock,
 * and a wait of up to about 1 s for the SP side). Commands hold no lock
 * while they exchange messages: several threads may use the shared client at
 * once, each getting its own reply. Each send and receive may take up to
 * VEKAR_SP_CMD_TIMEOUT_MS (9 s). From a restart callback the commands fail
 * (the link is down: -ENODEV for a connect).
 *
 * @par Errors every command can see
 * - -EINVAL: a bad argument (checked before any connection).
 * - From the connection of a command given a null client: -ENODEV (link
 *   down, or registration failed), -ETIMEDOUT (no SP side within about 1 s).
 * - -ERESTART (-85): the client given was released by an SP restart.
 * - The transport's errors of vekar_client_send_message_sync(): -ENOTCONN,
 *   -ECONNRESET, -ETIMEDOUT, -EINTR, -ENODATA, -EMSGSIZE, -ENOMEM, -ENODEV.
 * - The SP's error code in word 0 of the reply, mapped: -1 -ENODEV,
 *   -2 -EINVAL, -3 -ENODATA, -4 -EFAULT, -5 -EACCES, -6 -ENODATA,
 *   -7 -EOPNOTSUPP, -8 -EPERM, any other non-zero -ENODATA. (System-data
 *   reads: status SP_SYSDATA_READ_OK is success, -2 -EINVAL, any other
 *   -ENODATA.) docs/emulator.md lists what the emulated SP answers with.
 */
#ifndef VEKAR_SERVICES_H
#define VEKAR_SERVICES_H

#include "vekar/vekar_transport.h"
#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

#ifdef __cplusplus
/** A compile-time check of the records' layout, in C++ and in C. */
#define VEKAR_SERVICES_ASSERT(cond) static_assert(cond, #cond)
#else
/** A compile-time check of the records' layout, in C++ and in C. */
#define VEKAR_SERVICES_ASSERT(cond) _Static_assert(cond, #cond)
#endif

/** Command identifier of a health check (first word of the request). */
#define CHECK_SP_HEALTH_CMD_ID 1000
/** Command identifier of a system-parameter read. */
#define SP_CMD_ID_SYSPARAM_READ 1001
/** Command identifier of a system-parameter write. */
#define SP_CMD_ID_SYSPARAM_WRITE 1002
/** Command identifier of a system-data read (one request per chunk). */
#define SP_CMD_ID_SYSDATA_READ 1003
/** Command identifier of a system-data write. */
#define SP_CMD_ID_SYSDATA_WRITE 1004

/** Status word of a good system-data chunk. */
#define SP_SYSDATA_READ_OK 0x6582F6C8u
/** Time-out of every send and receive of these commands, milliseconds. */
#define VEKAR_SP_CMD_TIMEOUT_MS 9000
/** Number of health checks: 0 to 5. */
#define VEKAR_SP_HEALTH_CHECKS 6
/** Size of a health check's status, bytes. */
#define VEKAR_SP_HEALTH_STATUS_SIZE 60
/** A system-data read chunk and the largest write, bytes. */
#define VEKAR_SP_SYSDATA_CHUNK_SIZE 256
/** System-parameter id: is the app with the identifier in argument 1 loaded. */
#define VEKAR_SP_SYSPARAM_APP_LOADED 4
/** The SP kernel's reset request ('REST', little-endian). */
#define VEKAR_CMD_RESET_SP 0x52455354u

/* All fields are 32-bit little-endian words unless shown otherwise. */

/** Health-check request (8 bytes). */
typedef struct vekar_sp_health_req {
  uint32_t cmd_id;    /**< CHECK_SP_HEALTH_CMD_ID */
  uint32_t check_num; /**< 0 to 5 */
} vekar_sp_health_req;

/** The status of a health check, passed through unchanged. Check 5 carries
 * the SP's IAR state in bits 16 to 23 of its last 32-bit word (bytes 56 to
 * 59). */
typedef struct vekar_sp_health_status {
  uint8_t data[VEKAR_SP_HEALTH_STATUS_SIZE]; /**< the SP's status bytes */
} vekar_sp_health_status;

/** Health-check reply (64 bytes). */
typedef struct vekar_sp_health_resp {
  int32_t error_code;            /**< the SP's error code, 0 for success */
  vekar_sp_health_status status; /**< the status */
} vekar_sp_health_resp;

/** System-parameter read and write request (16 bytes). A write's value
 * travels in the argument words. */
typedef struct vekar_sp_sysparam_req {
  uint32_t cmd_id;     /**< SP_CMD_ID_SYSPARAM_READ or SP_CMD_ID_SYSPARAM_WRITE */
  int32_t sysparam_id; /**< the parameter */
  uint32_t arg1;       /**< argument 1 */
  uint32_t arg2;       /**< argument 2 */
} vekar_sp_sysparam_req;

/** System-parameter read reply (8 bytes). */
typedef struct vekar_sp_sysparam_read_resp {
  int32_t error_code; /**< the SP's error code, 0 for success */
  uint32_t value;     /**< the value */
} vekar_sp_sysparam_read_resp;

/** Reply of the system-parameter and system-data writes (4 bytes). */
typedef struct vekar_sp_error_resp {
  int32_t error_code; /**< the SP's error code, 0 for success */
} vekar_sp_error_resp;

/** System-data read request, one per chunk of at most 256 bytes (24 bytes). */
typedef struct vekar_sp_sysdata_read_req {
  uint32_t cmd_id;       /**< SP_CMD_ID_SYSDATA_READ */
  int32_t sysdata_id;    /**< the item */
  uint32_t arg1;         /**< argument 1 */
  uint32_t arg2;         /**< argument 2 */
  uint32_t chunk_offset; /**< bytes already read */
  uint32_t chunk_size;   /**< 1 to 256 */
} vekar_sp_sysdata_read_req;

/** System-data read reply (260 bytes). */
typedef struct vekar_sp_sysdata_read_resp {
  uint32_t status; /**< SP_SYSDATA_READ_OK on success */
  uint8_t data[VEKAR_SP_SYSDATA_CHUNK_SIZE]; /**< the first chunk_size bytes count */
} vekar_sp_sysdata_read_resp;

/** System-data write request (268 bytes, the largest message); its reply is
 * a vekar_sp_error_resp. */
typedef struct vekar_sp_sysdata_write_req {
  uint32_t cmd_id;     /**< SP_CMD_ID_SYSDATA_WRITE */
  int32_t sysdata_id;  /**< the item */
  uint32_t size;       /**< 0 to 256 */
  uint8_t data[VEKAR_SP_SYSDATA_CHUNK_SIZE]; /**< zero-filled beyond size */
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

/** The shared system service client: null when none is registered. After
 * an SP restart it keeps its old value, which then only identifies the
 * released client (commands given it bail out with -ERESTART). Written under
 * the library's lock and read by commands without it: read it with
 * __atomic_load_n. */
VEKAR_EXPORT extern vekar_client* g_service_client;
/** Number of users holding the shared client. Also written by the restart
 * callback on the notification thread: access it with __atomic_load_n /
 * __atomic_store_n. */
VEKAR_EXPORT extern uint32_t g_active_service_client_counter;
/** 1 once the restart callback has run and no connection has been made
 * since (atomic access as above). */
VEKAR_EXPORT extern uint8_t is_SSR_flag;

/**
 * @brief Takes a hold on the shared client, registering it (and waiting up to
 * about 1 s, ten checks 100 ms apart, for the SP side) when nobody holds it.
 *
 * Holds the service client's lock for the whole call; blocks up to about
 * 1 s (longer on first use, while the device nodes are awaited).
 *
 * @param client the caller's variable: null on entry; on 0 it holds the
 *        shared client.
 * @return 0.
 * @retval -EINVAL @p client null, or its variable not null.
 * @retval -ENODEV the link is down, the registration failed, or the handle
 *         turned invalid during the wait.
 * @retval -ETIMEDOUT no SP side within about 1 s (the client is unregistered
 *         again).
 */
VEKAR_EXPORT int vekar_connect_service_client(vekar_client** client);

/**
 * @brief Gives a hold back; the last one unregisters the shared client.
 * Holds the service client's lock; takes the channel lock when it
 * unregisters.
 * @param client the client the connect stored.
 * @return 0, also for a client released by an SP restart (it is let go).
 * @retval -EINVAL null, or a client that is not the shared one.
 * @retval other the unregistration's result (the handle then stays
 *         registered, to be released by the next connect).
 */
VEKAR_EXPORT int vekar_disconnect_service_client(vekar_client* client);

/**
 * @brief Reads a system parameter.
 * @param sysparam_id the parameter (docs/emulator.md lists the emulated SP's).
 * @param arg1 argument 1, passed through.
 * @param arg2 argument 2, passed through.
 * @param value where the value is stored (on 0 only).
 * @param client the shared client, or null to connect for this call.
 * @return 0 with the value stored.
 * @retval -EINVAL @p value null.
 * @retval other as "Errors every command can see" above (an unknown
 *         parameter: the SP's error code, -ENODATA from the emulated SP).
 */
VEKAR_EXPORT int vekar_sp_sysparam_read_ext(int32_t sysparam_id, uint32_t arg1, uint32_t arg2, uint32_t* value,
                                            vekar_client* client);

/**
 * @brief Writes a system parameter; the value travels in the argument words
 * (the emulated SP takes it from argument 1).
 * @param sysparam_id the parameter.
 * @param arg1 argument 1.
 * @param arg2 argument 2.
 * @param client the shared client, or null to connect for this call.
 * @return 0.
 * @retval other as "Errors every command can see" above (a read-only
 *         parameter: -EACCES from the emulated SP).
 */
VEKAR_EXPORT int vekar_sp_sysparam_write_ext(int32_t sysparam_id, uint32_t arg1, uint32_t arg2,
                                             vekar_client* client);

/**
 * @brief Reads @p size bytes of a system-data item, in chunks of at most 256
 * bytes (one exchange each).
 * @param sysdata_id the item.
 * @param arg1 argument 1, passed through.
 * @param arg2 argument 2, passed through.
 * @param data room for @p size bytes.
 * @param size bytes to read, any size above 0.
 * @param client the shared client, or null to connect for this call.
 * @return 0 with @p size bytes stored. A failed chunk leaves the earlier
 *         ones in @p data.
 * @retval -EINVAL @p data null or @p size 0; or an SP status of -2 (a chunk
 *         beyond the item, with the emulated SP).
 * @retval -ENODATA any other SP status (an unknown item).
 * @retval other the connection's and the transport's errors (above).
 */
VEKAR_EXPORT int vekar_sp_sysdata_read_ext(int32_t sysdata_id, uint32_t arg1, uint32_t arg2, void* data,
                                           uint32_t size, vekar_client* client);

/**
 * @brief Writes a system-data item of at most 256 bytes.
 * @param sysdata_id the item.
 * @param data the bytes.
 * @param size their number, 0 to 256.
 * @param client the shared client, or null to connect for this call.
 * @return 0.
 * @retval -EINVAL @p size above 256 or @p data null.
 * @retval other as "Errors every command can see" above (a read-only item:
 *         -EACCES from the emulated SP).
 */
VEKAR_EXPORT int vekar_sp_sysdata_write_ext(int32_t sysdata_id, const void* data, uint32_t size,
                                            vekar_client* client);

/**
 * @brief Runs a health check and stores its status.
 * @param check_num 0 to 5.
 * @param status_data where the 60 status bytes are stored (on 0 only).
 * @param client the shared client, or null to connect for this call.
 * @return 0.
 * @retval -EINVAL @p check_num 6 or more, or @p status_data null.
 * @retval other as "Errors every command can see" above.
 */
VEKAR_EXPORT int vekar_check_sp_health_ext(uint32_t check_num, vekar_sp_health_status* status_data,
                                           vekar_client* client);

/**
 * @brief vekar_check_sp_health_ext() on a connection of its own.
 * @param check_num 0 to 5.
 * @param status_data where the status is stored.
 * @return as vekar_check_sp_health_ext().
 */
VEKAR_EXPORT int vekar_check_sp_health(uint32_t check_num, vekar_sp_health_status* status_data);

/**
 * @brief Whether the SP has loaded the app with this identifier in this boot
 * (system parameter 4 on a connection of its own).
 * @param uuid the app's identifier (docs/emulator.md says how the emulated SP
 *        forms it from the channel name).
 * @return true when loaded; false when not, and whenever the query fails.
 */
VEKAR_EXPORT bool vekar_is_app_loaded_by_uuid(uint32_t uuid);

/** @brief The shared client's restart callback (called on the notification
 * thread): releases the client and sets the use count to 0. Not to be
 * called by daemons. */
VEKAR_EXPORT void service_client_notify_ssr_cb(void);

/**
 * @brief Asks the SP kernel to reset the SP and waits until the restart has
 * been seen.
 *
 * Registers its own client on "sp_kernel" with a restart callback (which
 * starts the notification thread when none runs), waits up to about 1 s for
 * the SP side, sends the reset request, then waits up to 30 s for the
 * link-down. Blocks up to about 31 s; takes no lock of its own. Every other
 * channel of the process sees the restart too (their waits end with
 * -ECONNRESET, their restart callbacks run); afterwards callers typically
 * reset the loaded-app properties (vekar_reset_all_app_loaded_prop()), wait
 * for the link (vekar_wait_for_sp_link_up()) and reconnect. Not to be called
 * from a restart callback (it waits for the notification thread).
 *
 * @return 0 when the restart was seen.
 * @retval -ENOMEM the request could not be allocated.
 * @retval -EFAULT the reply could not be allocated, the registration failed,
 *         no SP side within about 1 s, or no restart within 30 s.
 */
VEKAR_EXPORT int vekar_reset_sp_subsystem(void);

VEKAR_EXTERN_C_END

#endif
