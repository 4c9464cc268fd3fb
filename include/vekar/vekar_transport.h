/* Channel transport: control-device commands, channels, messaging, link state. */
#ifndef VEKAR_TRANSPORT_H
#define VEKAR_TRANSPORT_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

#define VEKAR_CH_NAME_SIZE 32         /* channel name field, terminator included */
#define VEKAR_MAX_MSG_SIZE 268        /* every request, response and received message */
#define VEKAR_MAX_CHANNELS 32         /* registered channels per process */
#define VEKAR_MAX_SSR_CBS 32          /* distinct restart callbacks per process */
#define VEKAR_MAX_SERVER_REQ_BUF 4094 /* largest request buffer of a server */
#define VEKAR_CH_MAGIC 0x564B4152u    /* 'VKAR': the driver has accepted the registration */
#define VEKAR_LINK_STATE_EVENT_ID 100

/* Channel states. Clients stay registered; a server cycles 2, 3, 4, 2, ... */
#define VEKAR_CH_STATE_REGISTERED 1
#define VEKAR_CH_STATE_REQ_SIZE_READ 2
#define VEKAR_CH_STATE_REQ_READ 3
#define VEKAR_CH_STATE_RESP_SENT 4

/* A restart callback: called on the notification thread once per link-down. */
typedef void (*vekar_ssr_cb)(void);

/* Channel context, embedded in every handle. */
typedef struct vekar_channel {
  uint32_t magic;                     /* VEKAR_CH_MAGIC once registered, else 0 */
  char ch_name[VEKAR_CH_NAME_SIZE];   /* NUL-terminated, at most 31 characters */
  uint32_t state;                     /* VEKAR_CH_STATE_* (0 before registration) */
  vekar_ssr_cb notify_ssr_cb;         /* restart callback or null */
} vekar_channel;

/* Client handle: one allocation from vekar_register_client to a successful
 * vekar_unregister_client. */
typedef struct vekar_client {
  vekar_channel* ch; /* points at `context` */
  vekar_channel context;
} vekar_client;

/* Server handle: one allocation from vekar_register_service to a successful
 * vekar_unregister_service. */
typedef struct vekar_service {
  vekar_channel* ch;      /* points at `context` */
  uint32_t next_req_size; /* the size the driver last reported */
  vekar_channel context;
} vekar_service;

/* Registration records, read only during the call. */
typedef struct vekar_client_info {
  const char* ch_name;
  vekar_ssr_cb notify_ssr_cb; /* or null */
} vekar_client_info;

typedef struct vekar_service_info {
  const char* ch_name;
  vekar_ssr_cb notify_ssr_cb; /* or null */
} vekar_service_info;

/* Set to 1 by the library's own restart callback (used by the SP reset);
 * written and read by several threads: access it with atomic operations
 * (__atomic_load_n / __atomic_store_n). */
VEKAR_EXPORT extern uint8_t is_ssr_detected;

/* Client channels. Registration returns null on every failure (the reason is
 * in the system log); a busy driver is retried for about 60 s. A name is read
 * within its 32-byte field only; one without a terminator there is refused.
 *
 * Restart callbacks run on the library's notification thread, one at a time,
 * at most once per link-down each. Once vekar_unregister_client or
 * vekar_unregister_service has returned, the channel's callback is not
 * running and will not be called: unregistration waits for a call under way
 * (unless the callback unregisters its own channel), so do not hold a lock
 * across unregistration that the callback takes.
 *
 * SIGUSR2 belongs to the library once a channel with a restart callback is
 * registered: the library installs its handler (vekarlib_signal_handler,
 * without SA_RESTART) and sends the signal to its notification thread to stop
 * it. A process that gives SIGUSR2 another handler or ignores it keeps the
 * thread from stopping: the last unregistration then gives up after a few
 * seconds with an error message, and the thread ends at the next link
 * change. */
VEKAR_EXPORT vekar_client* vekar_register_client(const vekar_client_info* info);
VEKAR_EXPORT int vekar_unregister_client(vekar_client* client);
VEKAR_EXPORT bool vekar_client_is_server_connected(const vekar_client* client);
VEKAR_EXPORT int vekar_create_shareable_channel(const char* ch_name);

/* Sends a request (1 to 268 bytes) and waits for the response; each of the two
 * driver commands may take up to timeout_ms. Returns the response size (1 to
 * resp_size, at most 268) or a negated errno value: -ETIMEDOUT, -ENODATA for
 * an empty response, -EMSGSIZE for one larger than resp_size or 268 (nothing
 * is copied then). Exchanges on one channel are serialised within the
 * process, so threads sharing a client each get the response to their own
 * request (one waits while another's exchange is under way). */
VEKAR_EXPORT int vekar_client_send_message_sync(vekar_client* client, const void* req, uint32_t req_size,
                                                void* resp, uint32_t resp_size, uint32_t timeout_ms);

/* Server channels: get the next request size, wait for the request, send the
 * response, and again. Each step refuses to run out of order (-EINVAL). */
VEKAR_EXPORT vekar_service* vekar_register_service(const vekar_service_info* info);
VEKAR_EXPORT int vekar_unregister_service(vekar_service* service);
VEKAR_EXPORT int vekar_server_get_next_request_size(vekar_service* service);
VEKAR_EXPORT int vekar_server_wait_for_request(vekar_service* service, void* req, uint32_t req_size);
VEKAR_EXPORT int vekar_server_send_response(vekar_service* service, const void* resp, uint32_t resp_size);

/* Issues one control-device command. Returns the driver's result (0 or more)
 * or a negated errno value; -ENODEV when the device nodes are not ready,
 * -EINVAL without reaching the driver when arg is null for a command whose
 * code carries a record (a direction or size in the code). */
VEKAR_EXPORT int vekar_ioctl(unsigned long cmd, void* arg);

/* SIGUSR2 handler whose only effect is to make a blocking driver call return. */
VEKAR_EXPORT void vekarlib_signal_handler(int signum);

/* Link state and SP subsystem restart. */
VEKAR_EXPORT bool vekar_is_sp_subsystem_link_up(void);
VEKAR_EXPORT int vekar_enable_ssr(void);
VEKAR_EXPORT int vekar_restart_sp_subsystem(void);

VEKAR_EXTERN_C_END

#endif
