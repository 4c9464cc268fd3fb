/**
 * @file vekar_transport.h
 * @brief Channel transport: control-device commands, client and server
 * channels, request and response messaging, link state and SP restart.
 *
 * A channel is named (at most 31 characters) and has two sides: the AP side,
 * which one registration holds at a time (a client or a server, in any
 * process), and the SP side (an SP app, or an SP-side client of a channel a
 * daemon serves). A client's requests go to the SP side; only the SP side
 * calls an AP server, so a daemon cannot reach another daemon's server: its
 * registration of the same name is busy. docs/emulator.md lists the
 * channels of the emulated SP.
 *
 * @par Ownership
 * A handle (vekar_client, vekar_service) is one heap allocation owned by the
 * caller from registration until an unregistration that returns 0, which
 * wipes and frees it; after that the handle must not be passed to any call.
 * A handle whose unregistration failed stays registered and usable.
 * Registration records (vekar_client_info, vekar_service_info) and message
 * buffers are read only during the call.
 *
 * A handle's memory outlives every call inside it. An unregistration while
 * another thread's call is inside the handle (an exchange under way, a
 * server blocked in get-next-request-size or wait-for-request) is refused
 * with -EBUSY at once: nothing is sent to the driver, the handle stays
 * registered and usable, and the call inside goes on and returns as it would
 * have (a request, -ECONNRESET at an SP restart, -EINTR at a signal). End
 * that call first (see the server example), then unregister again. A call
 * that arrives while an unregistration of its handle is under way on another
 * thread is refused with -EINVAL without reading the handle. A call must not
 * be started once an unregistration of its handle may have returned 0.
 *
 * @par Threads and locks
 * Registration and unregistration take the library's channel lock (also
 * taken by vekar_ion_free_ex()); messaging takes no library-wide lock, only a
 * per-channel-name exchange guard, so that threads sharing a client each get
 * the response to their own request. One handle must not be used by one
 * thread while another unregisters it. A server handle's steps are not
 * thread-safe: one thread runs a server's cycle. Unregistration while a call
 * is inside the handle is refused (see Ownership).
 *
 * @par Restart callbacks
 * A channel registered with a restart callback (vekar_ssr_cb) starts the
 * library's notification thread when none runs. When the link to the SP goes
 * down, that thread calls every registered callback once, one at a time,
 * without holding any library lock, and ends; the next registration with a
 * callback starts a new one. A callback may call any function of the
 * library, including unregistering its own channel, but should return
 * quickly: other callbacks wait for it, and so does an unregistration of its
 * channel on another thread. While the link is down the SP side of every
 * channel is gone: messaging answers -ENOTCONN (send) or -ECONNRESET (a
 * wait), so a callback should only record the restart and let the daemon's
 * own threads reconnect once the link is up (vekar_wait_for_sp_link_up()).
 *
 * @par SIGUSR2
 * SIGUSR2 belongs to the library once a channel with a restart callback is
 * registered: the library installs vekarlib_signal_handler() for it (with
 * sigaction(), without SA_RESTART) and sends it to its notification thread to
 * stop that thread. It installs that handler again each time it starts a
 * notification thread: at the first registration with a callback, and at the
 * next one after every SP restart or link-down (the thread ends after the
 * callbacks). A SIGUSR2 handler the daemon installed meanwhile is replaced
 * then, without notice. So a daemon should not keep a SIGUSR2 handler of its
 * own: to interrupt its own blocked threads it uses the library's handler
 * (which only logs), or another signal (SIGUSR1, a real-time signal) with a
 * handler installed without SA_RESTART; a daemon that needs its own SIGUSR2
 * handler installs it again after every registration with a callback. A process that later ignores SIGUSR2, or installs a
 * handler for it with SA_RESTART (as glibc's signal() does), keeps the thread
 * from stopping: the last unregistration then gives up after about 3 s with
 * an error message, and the thread ends at the next link change; a handler of
 * the process's own without SA_RESTART also runs for the library's signals.
 * A daemon that wants
 * to end one of its own threads blocked in a driver call installs the same
 * handler the same way and sends SIGUSR2 to that thread (see the server
 * example below).
 *
 * @par Replies: what an exchange guarantees, and its limit
 * An SP app answers each request once, in order, however late; the driver
 * hands a reply to whichever receive on the channel comes next, and nothing
 * in a reply says which request it answers. An exchange that sent its
 * request but ended without the reply (-ETIMEDOUT, -EINTR, a failed receive)
 * leaves that reply owed; the library notes, per channel name in the
 * process, when each owed reply's request was sent.
 * - Before its request, every exchange the library makes on its own channels
 *   (system service, IAR commands, app loading, SP reset), and
 *   vekar_client_discard_stale_replies() for a caller's client, takes and
 *   discards the owed replies, waiting for each until the time-out after its
 *   own request's send (not after the interruption, not after this call's
 *   start). A reply that has not come by then is given up.
 * - A channel whose reply was given up may be one reply behind. For the next
 *   four time-outs after that request's send, and while replies are owed
 *   (a caller's client that did not call vekar_client_discard_stale_replies()),
 *   every exchange on the channel, once it has received a reply, waits up to
 *   20 ms (its own time-out if shorter) for a second message. One means the
 *   channel was behind and the reply received may be another exchange's:
 *   the surplus is dropped, the channel is in step again, and the exchange
 *   fails with -ESTALE (the SP did act on its request; its reply is not
 *   trusted). The library's own calls pass -ESTALE on (IAR commands fail
 *   as for any transport failure).
 *
 * Guarantee: no exchange returns success with another exchange's reply, and
 * one late reply makes at most one exchange fail, provided the late reply
 * comes within four time-outs of its request's send, the SP answers the next
 * request within 20 ms of sending the late reply, the SP sends no message
 * without a request on the channel, and no other process exchanges on the
 * name. Beyond that limit a late reply can still be taken by a later
 * exchange as its own. An SP restart drops every owed reply; the library
 * forgets them when an exchange sees -ECONNRESET, when the notification
 * thread sees the link go down (while a channel with a restart callback is
 * registered), and after vekar_restart_sp_subsystem() and
 * vekar_reset_sp_subsystem(). A restart it does not see leaves them owed:
 * the next exchange then waits for each until its time-out after its send.
 *
 * @par Errors every channel call can see
 * - -ENODEV: the device nodes did not become ready (each call waits up to
 *   about 10 s per node until they have been seen once).
 * - -EMFILE, or the negated errno of open(): /dev/vekar could not be opened.
 * - -ENOMEM: a command block could not be allocated.
 * - The driver's refusal of a command, as a negated errno value (each call
 *   below lists those the driver gives).
 *
 * @par Client: register, exchange, unregister
 * @code
 * vekar_client_info info = {"sp_echo", NULL};   // no restart callback
 * vekar_client* client = vekar_register_client(&info);
 * if (client == NULL) return -1;                 // the reason is in the log
 * uint8_t resp[VEKAR_MAX_MSG_SIZE];
 * int n = vekar_client_send_message_sync(client, "ping", 4, resp, sizeof resp, 1000);
 * if (n < 0) {
 *   // -ETIMEDOUT: no response within 1 s; -ENOTCONN: the SP is down (a
 *   // restart); -ECONNRESET: it restarted while we waited.
 * }
 * if (vekar_unregister_client(client) == 0) client = NULL;  // freed
 * @endcode
 *
 * @par Server: the request cycle, restarts and stopping the thread
 * A server thread runs get-next-request-size, wait-for-request,
 * send-response, and again. The first two block without a time-out. When the
 * SP restarts (or the link goes down) a blocked call returns -ECONNRESET:
 * the registration stays, the request that was under way is gone, and the
 * server simply calls again (a failed step leaves the channel state as it
 * was, so the same step is repeated). A response that cannot be sent
 * (-ENOTCONN while the SP is down) leaves the channel waiting for a
 * response to a request the SP has forgotten: unregister and register the
 * server again. Unregistering from another thread does not end a blocked
 * call: it is refused with -EBUSY while the call is inside the handle. Stop
 * the thread first with a signal, then unregister.
 * @code
 * static atomic_bool stop, done;
 *
 * static void* serve(void* arg) {
 *   vekar_service* srv = arg;
 *   uint8_t req[VEKAR_MAX_MSG_SIZE], resp[VEKAR_MAX_MSG_SIZE];
 *   while (!atomic_load(&stop)) {
 *     int size = vekar_server_get_next_request_size(srv);   // blocks
 *     if (size == -EINTR || size == -ECONNRESET) continue;   // stop asked, or SP restart
 *     if (size < 0) break;
 *     int n;
 *     do n = vekar_server_wait_for_request(srv, req, sizeof req);
 *     while ((n == -EINTR && !atomic_load(&stop)) || n == -ECONNRESET);
 *     if (n < 0) break;
 *     uint32_t len = handle_request(req, (uint32_t)n, resp);  // 1 to 268 bytes
 *     if (vekar_server_send_response(srv, resp, len) < 0) break;  // re-register
 *   }
 *   atomic_store(&done, true);
 *   return NULL;
 * }
 *
 * // main thread
 * struct sigaction sa = {0};
 * sa.sa_handler = vekarlib_signal_handler;   // no SA_RESTART: the call returns -EINTR
 * sigemptyset(&sa.sa_mask);
 * sigaction(SIGUSR2, &sa, NULL);
 * vekar_service_info info = {"mysrv", NULL};
 * vekar_service* srv = vekar_register_service(&info);
 * pthread_t t;
 * pthread_create(&t, NULL, serve, srv);
 * ...
 * atomic_store(&stop, true);
 * while (!atomic_load(&done)) {               // a signal sent just before the
 *   pthread_kill(t, SIGUSR2);                 // thread blocks interrupts nothing:
 *   usleep(20000);                            // repeat until it has ended
 * }
 * pthread_join(t, NULL);
 * vekar_unregister_service(srv);
 * @endcode
 */
#ifndef VEKAR_TRANSPORT_H
#define VEKAR_TRANSPORT_H

#include "vekar/vekar_types.h"

VEKAR_EXTERN_C_BEGIN

/** Size of a channel-name field, terminator included: names have at most 31
 * characters. */
#define VEKAR_CH_NAME_SIZE 32
/** Largest request, response and received message, in bytes (every message
 * has 1 to 268 bytes). */
#define VEKAR_MAX_MSG_SIZE 268
/** Registered channels per process; a 33rd registration fails. */
#define VEKAR_MAX_CHANNELS 32
/** Distinct restart callbacks per process; a callback beyond them is not
 * entered (and never called), its channel still registers. */
#define VEKAR_MAX_SSR_CBS 32
/** Largest request buffer a server may hand to
 * vekar_server_wait_for_request(), in bytes. */
#define VEKAR_MAX_SERVER_REQ_BUF 4094
/** vekar_channel::magic once the driver has accepted the registration
 * ('VKAR'). */
#define VEKAR_CH_MAGIC 0x564B4152u
/** The event number of the link-state command. */
#define VEKAR_LINK_STATE_EVENT_ID 100

/** Channel state after registration; a client stays in it. */
#define VEKAR_CH_STATE_REGISTERED 1
/** Server state after vekar_server_get_next_request_size(). */
#define VEKAR_CH_STATE_REQ_SIZE_READ 2
/** Server state after vekar_server_wait_for_request(). */
#define VEKAR_CH_STATE_REQ_READ 3
/** Server state after a response was sent; the cycle goes on with state 2. */
#define VEKAR_CH_STATE_RESP_SENT 4

/** A restart callback: no arguments, no result. Called on the library's
 * notification thread at the first link-down after the thread started, once
 * per notification thread (see the file's description). */
typedef void (*vekar_ssr_cb)(void);

/** Channel context, embedded in every handle. Written by the library only. */
typedef struct vekar_channel {
  uint32_t magic;                     /**< VEKAR_CH_MAGIC once registered, else 0 */
  char ch_name[VEKAR_CH_NAME_SIZE];   /**< NUL-terminated, at most 31 characters */
  uint32_t state;                     /**< VEKAR_CH_STATE_* (0 before registration) */
  vekar_ssr_cb notify_ssr_cb;         /**< restart callback or null */
} vekar_channel;

/** Client handle: one allocation owned by the caller from
 * vekar_register_client() to a vekar_unregister_client() that returns 0. */
typedef struct vekar_client {
  vekar_channel* ch; /**< points at `context` */
  vekar_channel context; /**< the channel */
} vekar_client;

/** Server handle: one allocation owned by the caller from
 * vekar_register_service() to a vekar_unregister_service() that returns 0. */
typedef struct vekar_service {
  vekar_channel* ch;      /**< points at `context` */
  uint32_t next_req_size; /**< the request size the driver last reported (0 at first) */
  vekar_channel context;  /**< the channel */
} vekar_service;

/** A client's registration record, read only during the call. */
typedef struct vekar_client_info {
  const char* ch_name;        /**< channel name, at most 31 characters */
  vekar_ssr_cb notify_ssr_cb; /**< restart callback, or null for none */
} vekar_client_info;

/** A server's registration record, read only during the call. */
typedef struct vekar_service_info {
  const char* ch_name;        /**< channel name, at most 31 characters */
  vekar_ssr_cb notify_ssr_cb; /**< restart callback, or null for none */
} vekar_service_info;

/** Set to 1 by the restart callback that vekar_reset_sp_subsystem()
 * registers; that call clears it and waits for it. Written and read by
 * several threads: access it with atomic operations (__atomic_load_n /
 * __atomic_store_n). */
VEKAR_EXPORT extern uint8_t is_ssr_detected;

/**
 * @brief Registers a client channel.
 *
 * Refused (null): @p info or its name null; the name "vekar" (the control
 * channel); a name without a terminator within its 32-byte field (32
 * characters or more); the device nodes not ready (after about 10 s per
 * node); 32 channels registered in the process already; a notification
 * thread that cannot be started; a driver refusal. The reason is only in the
 * system log. A driver that answers -EBUSY (another registration holds the
 * name, in any process on the SP) is asked again every 100 ms, 600 times
 * (about 60 s): this call may block that long.
 *
 * Takes the channel lock (released during the 100 ms sleeps); with a
 * callback and no notification thread running it installs the SIGUSR2
 * handler and starts the thread, and waits until it runs. May be called from
 * a restart callback.
 *
 * @param info the channel name and the restart callback (or null).
 * @return a new handle, owned by the caller, or null.
 */
VEKAR_EXPORT vekar_client* vekar_register_client(const vekar_client_info* info);

/**
 * @brief Unregisters a client channel and frees its handle.
 *
 * Takes the channel lock. When the channel has a restart callback that is
 * running on the notification thread, waits until it has returned (unless
 * called from that callback); once this returns 0 the callback neither runs
 * nor will be called. When the last callback of the process goes, stops the
 * notification thread (SIGUSR2, then join; see the file's description). Do
 * not hold a lock across this call that a restart callback takes.
 *
 * @param client a handle from vekar_register_client().
 * @return 0: unregistered, the handle is gone.
 * @retval -EBUSY another thread's call is inside the handle (an exchange
 *         under way): nothing is sent, the handle stays registered and
 *         usable; unregister again once that call has returned.
 * @retval -EINVAL null handle, or one that is not registered (wrong magic,
 *         empty or unterminated name); nothing is sent.
 * @retval -ENODEV the device nodes are not ready.
 * @retval other the driver's refusal (the emulated driver: -EINVAL when no
 *         AP-side registration holds the name); the handle stays registered
 *         and usable.
 */
VEKAR_EXPORT int vekar_unregister_client(vekar_client* client);

/**
 * @brief Whether the SP side of the client's channel is there (an SP app, or
 * an SP-side client of the channel).
 *
 * Takes no lock and does not block (beyond the first command's wait for the
 * device nodes). false for an invalid handle and when the command fails
 * (also while the SP is down).
 *
 * @param client a registered client.
 * @return true when the SP side is connected.
 */
VEKAR_EXPORT bool vekar_client_is_server_connected(const vekar_client* client);

/**
 * @brief Makes a channel shareable at the driver (by name; no registration
 * needed). Takes no lock.
 *
 * @param ch_name channel name, 1 to 31 characters.
 * @return 0, also when the channel was shareable already.
 * @retval -EINVAL null, empty or too long name.
 * @retval -ENOMEM the command record could not be allocated.
 * @retval -ENODEV the device nodes are not ready.
 * @retval other the driver's refusal.
 */
VEKAR_EXPORT int vekar_create_shareable_channel(const char* ch_name);

/**
 * @brief Sends a request and waits for the response.
 *
 * The request (1 to 268 bytes) is sent, then the call blocks until the
 * response arrives; each of the two driver commands may take up to
 * @p timeout_ms milliseconds (a time-out of 0: the emulated driver waits
 * without limit; on a device its meaning is the driver's, so give one).
 * Exchanges on one channel name are serialised within the process: threads
 * sharing a client each get the response to their own request (one waits
 * while another's exchange is under way). No library-wide lock is held; may
 * be called from a restart callback, though the SP side is gone then.
 * A signal to the blocked thread (a handler without SA_RESTART) ends the wait
 * with -EINTR. The reply of an exchange that gave up on it is dealt with as
 * the file's description says (Replies): call
 * vekar_client_discard_stale_replies() before the next exchange.
 *
 * @param client a registered client.
 * @param req the request, @p req_size bytes (1 to 268).
 * @param req_size request size in bytes.
 * @param resp room for the response, @p resp_size bytes (not 0).
 * @param resp_size room in bytes.
 * @param timeout_ms time-out of each of the two commands, milliseconds.
 * @return the response size (1 to @p resp_size, at most 268), the bytes
 *         copied to @p resp.
 * @retval -EINVAL a null pointer, a request size of 0 or above 268, a
 *         response room of 0, an invalid handle (also one whose
 *         unregistration is under way on another thread); nothing is sent.
 *         Also the driver's refusal of a channel this process has not
 *         registered.
 * @retval -ENOTCONN the SP is down (restarting) or the link is down: the
 *         request was not sent.
 * @retval -ENOBUFS the channel's queue towards the SP is full.
 * @retval -ETIMEDOUT no response within @p timeout_ms. The SP may still
 *         answer: see vekar_client_discard_stale_replies().
 * @retval -ECONNRESET the SP restarted (or the link went down) during the
 *         wait: the request is lost; send it again once the link is up.
 * @retval -EINTR a signal interrupted the wait. The SP still answers: see
 *         vekar_client_discard_stale_replies().
 * @retval -ESTALE the channel was found one reply behind (a reply given up
 *         earlier came late): the response received may be another
 *         exchange's, so it is not returned (the bytes in @p resp are not
 *         to be used); the channel is in step again. The SP did receive the
 *         request.
 * @retval -ENODATA the response was empty.
 * @retval -EMSGSIZE the response was larger than @p resp_size or 268 bytes:
 *         nothing is copied and the response is dropped.
 * @retval -ENODEV, -ENOMEM as for every channel call.
 */
VEKAR_EXPORT int vekar_client_send_message_sync(vekar_client* client, const void* req, uint32_t req_size,
                                                void* resp, uint32_t resp_size, uint32_t timeout_ms);

/**
 * @brief Discards the late replies that exchanges on the client's channel
 * gave up waiting for, so that the next exchange receives its own.
 *
 * An SP app answers each request once, in order, however late; the driver
 * hands a reply to whichever receive on the channel comes next, and nothing
 * in it says which request it answers. So an exchange
 * (vekar_client_send_message_sync(), vekar_client_send_modified_command())
 * that sent its request but ended without the reply (-ETIMEDOUT, -EINTR, a
 * failed receive) leaves that reply owed, and when it comes the channel's
 * next exchange would return it as its own response. The library keeps the
 * replies owed per channel name in the process (across registrations of the
 * name), each with its request's send time; this call receives and discards
 * them, waiting for each until @p timeout_ms after its own request was sent
 * (a request sent longer ago than that gets one short look). A reply that
 * does not come by then is given up, with every other one owed (the SP may
 * have dropped them), and none is owed afterwards; should one come later
 * still, the next exchange finds the channel behind and fails with -ESTALE
 * instead of returning it (the file's description, Replies, gives the
 * guarantee and its limit). An SP restart (-ECONNRESET here or in an
 * exchange) drops them all. Exchanges the library makes on its own channels
 * (system service, IAR, app loading, SP reset) do this themselves before
 * each request, with their own time-outs.
 *
 * Call it before an exchange that follows a failed one, or before every
 * exchange: with nothing owed it returns 0 at once, without a driver
 * command. Holds the channel's exchange serialisation while it waits, so
 * other threads' exchanges on the channel wait for it. A signal to the
 * blocked thread ends the wait with -EINTR, with the replies still owed.
 * Replies owed to another process, or messages an SP app sends without a
 * request, are not known to it and stay.
 *
 * @param client a registered client.
 * @param timeout_ms how long after its request's send each owed reply is
 *        waited for, milliseconds (0: without limit; give the time-out of the
 *        exchange that gave up).
 * @return the number of late replies discarded (0 or more).
 * @retval -EINVAL an invalid handle.
 * @retval -EINTR a signal interrupted the wait.
 * @retval -ENODEV, -ENOMEM as for every channel call; the driver's refusal
 *         of the receive.
 */
VEKAR_EXPORT int vekar_client_discard_stale_replies(vekar_client* client, uint32_t timeout_ms);

/**
 * @brief Registers a server channel: this process then answers the requests
 * that the SP side of the channel sends.
 *
 * As vekar_register_client(), except that a busy name (-EBUSY: another
 * registration holds it) is not retried: the call returns null at once.
 * Takes the channel lock; may start the notification thread. The handle
 * starts in state VEKAR_CH_STATE_REGISTERED.
 *
 * @param info the channel name and the restart callback (or null).
 * @return a new handle, owned by the caller, or null.
 */
VEKAR_EXPORT vekar_service* vekar_register_service(const vekar_service_info* info);

/**
 * @brief Unregisters a server channel (in any state) and frees its handle.
 *
 * As vekar_unregister_client(). A thread blocked in this handle's
 * get-next-request-size or wait-for-request is not woken by it, and makes it
 * fail with -EBUSY: end that thread first (see the file's description).
 *
 * @param service a handle from vekar_register_service().
 * @return 0: unregistered, the handle is gone.
 * @retval -EBUSY another thread's call is inside the handle (blocked in a
 *         step of the cycle): nothing is sent, the handle stays registered
 *         and usable, and that call returns as it would have.
 * @retval -EINVAL an invalid handle; nothing is sent.
 * @retval -ENODEV the device nodes are not ready.
 * @retval other the driver's refusal; the handle stays registered.
 */
VEKAR_EXPORT int vekar_unregister_service(vekar_service* service);

/**
 * @brief Waits for the next request of the SP side and returns its size,
 * without taking it. Step 1 of the server cycle.
 *
 * Allowed in state VEKAR_CH_STATE_REGISTERED or VEKAR_CH_STATE_RESP_SENT;
 * on success the state becomes VEKAR_CH_STATE_REQ_SIZE_READ and the size is
 * kept in the handle. Blocks without a time-out until a request is queued;
 * takes no lock. A failure leaves the state as it was: call again.
 *
 * @param service a registered server.
 * @return the size of the next request (1 to 4096 from an SP-side client).
 * @retval -EINVAL an invalid handle or a call out of order; nothing is sent.
 *         Also the driver's refusal of a name this process has not
 *         registered.
 * @retval -ECONNRESET the SP restarted or the link went down during the
 *         wait: call again (the registration stays).
 * @retval -EINTR a signal interrupted the wait (the way to stop the thread).
 * @retval -ENODEV as for every channel call.
 */
VEKAR_EXPORT int vekar_server_get_next_request_size(vekar_service* service);

/**
 * @brief Takes the request whose size step 1 reported. Step 2 of the server
 * cycle.
 *
 * Allowed in state VEKAR_CH_STATE_REQ_SIZE_READ; on success the state
 * becomes VEKAR_CH_STATE_REQ_READ. Blocks without a time-out (the request is
 * normally queued already); takes no lock. A failure leaves the state at
 * VEKAR_CH_STATE_REQ_SIZE_READ: call this step again.
 *
 * @param service a registered server.
 * @param req room for the request.
 * @param req_size room in bytes: at least the size step 1 reported, at most
 *        VEKAR_MAX_SERVER_REQ_BUF.
 * @return the request size, the bytes copied to @p req (1 to 268).
 * @retval -EINVAL a null buffer, a room above 4094 bytes or below the
 *         reported size, an invalid handle or a call out of order.
 * @retval -ECONNRESET the SP restarted during the wait: call again.
 * @retval -EINTR a signal interrupted the wait.
 * @retval -ENODATA an empty message.
 * @retval -EMSGSIZE the request was larger than 268 bytes or than @p req_size;
 *         it is dropped.
 * @retval -ENODEV, -ENOMEM as for every channel call.
 */
VEKAR_EXPORT int vekar_server_wait_for_request(vekar_service* service, void* req, uint32_t req_size);

/**
 * @brief Sends the response to the request taken in step 2. Step 3 of the
 * server cycle.
 *
 * Allowed in state VEKAR_CH_STATE_REQ_READ; on success the state becomes
 * VEKAR_CH_STATE_RESP_SENT and the next cycle begins with
 * vekar_server_get_next_request_size(). Does not block; takes no lock. A
 * failure leaves the state at VEKAR_CH_STATE_REQ_READ.
 *
 * @param service a registered server.
 * @param resp the response.
 * @param resp_size its size, 1 to 268 bytes.
 * @return @p resp_size.
 * @retval -EINVAL a null pointer, a size of 0 or above 268, an invalid
 *         handle, or a state other than VEKAR_CH_STATE_REQ_READ (a second
 *         response to one request).
 * @retval -ENOTCONN the SP is down: the request this answered is gone;
 *         unregister and register the server again.
 * @retval -ENOBUFS the queue towards the SP is full.
 * @retval -ENODEV, -ENOMEM as for every channel call.
 */
VEKAR_EXPORT int vekar_server_send_response(vekar_service* service, const void* resp, uint32_t resp_size);

/**
 * @brief Issues one control-device command (the transport every channel
 * call uses).
 *
 * Waits for the device nodes on first use and opens /dev/vekar once for the
 * life of the process (opened again when the descriptor was closed behind
 * the library's back). Takes no lock except around that open; blocks as
 * long as the command does.
 *
 * @param cmd the command code (only its low 32 bits reach the driver).
 * @param arg the command's record, or null for a command without one.
 * @return the driver's result (0 or more).
 * @retval -EINVAL @p arg is null for a command whose code carries a record
 *         (a direction or size in the code); the driver is not reached.
 * @retval -ENODEV the device nodes are not ready.
 * @retval -EMFILE /dev/vekar opened as descriptor 1000 or above (refused).
 * @retval other the negated errno of the open or of the command.
 */
VEKAR_EXPORT int vekar_ioctl(unsigned long cmd, void* arg);

/**
 * @brief The SIGUSR2 handler the library installs: it only logs, so that a
 * blocking driver call in the thread that receives the signal returns
 * -EINTR. Install it with sigaction() and flags 0 (no SA_RESTART) to
 * interrupt a daemon's own blocked thread; see the file's description.
 *
 * @param signum the signal number.
 */
VEKAR_EXPORT void vekarlib_signal_handler(int signum);

/**
 * @brief Whether the link to the SP is up now. Does not wait for a change;
 * takes no lock. false also when the device nodes are not ready or the
 * command fails.
 * @return true when the link is up.
 */
VEKAR_EXPORT bool vekar_is_sp_subsystem_link_up(void);

/**
 * @brief Enables subsystem restart at the driver (command without record).
 * @return the driver's result (0 or more) or a negated errno value (-ENODEV
 *         when the nodes are not ready).
 */
VEKAR_EXPORT int vekar_enable_ssr(void);

/**
 * @brief Restarts the SP through the control device: the link goes down at
 * once (every channel's waits end with -ECONNRESET, restart callbacks run)
 * and comes up after the SP's boot. Returns without waiting for the boot;
 * wait with vekar_wait_for_sp_link_up(). Not to be confused with
 * vekar_reset_sp_subsystem(), which asks the SP itself.
 * @return the driver's result (0 or more) or a negated errno value (-ENODEV
 *         when the nodes are not ready).
 */
VEKAR_EXPORT int vekar_restart_sp_subsystem(void);

VEKAR_EXTERN_C_END

#endif
