// Channel contexts, the process-wide channel table and the handle checks.
#pragma once

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "vekar/vekar_transport.h"

namespace vekar {

// Guards the channel table and the restart-callback table with its count, and
// serialises registrations. Its place in the library's one lock order
// (docs/locking.md): after the service client's lock, the stop lock and a
// name's exchange guard; before the notification thread's lock, the owed-reply
// table's, the control device's open lock and the leaf locks.
extern mutex g_ch_lock;
// Registered channel contexts; an empty entry is null. Guarded by g_ch_lock.
extern vekar_channel* g_channels[VEKAR_MAX_CHANNELS] GUARDED_BY(g_ch_lock);

// Registers `name` with the driver on behalf of `channel`: 0, or -EINVAL for a
// name of 32 characters or more (at most 32 bytes of it are read), or the
// driver's error.
int vekar_ch_register(vekar_channel* channel, const char* name);
// Enters a registered channel (and its callback) in the tables. g_ch_lock held.
// On failure nothing is entered: a callback this call entered is taken out
// and the channel's callback is null.
int vekar_add_ch(vekar_channel* channel, vekar_ssr_cb notify_ssr_cb) REQUIRES(g_ch_lock);
// Tells the driver and removes the channel from the tables; 0 or the driver's
// error (then nothing changed). Takes g_ch_lock; returns only once the
// channel's callback is not running on the notification thread (unless
// called from that callback); stops the notification thread when no callback
// is left.
int vekar_unregister(vekar_channel* channel) EXCLUDES(g_ch_lock);

// What a registration routine says when the caller's record is refused;
// `routine` names the exported call in the messages.
struct registration_texts {
  const char* routine;
  const char* not_ready;        // the device nodes are not ready
  const char* bad_info;         // no record or no name
  const char* control_channel;  // the name of the control channel
};
// The checks before a registration allocates its handle: the device nodes,
// the caller's record and its name (compared within the field's length).
// Logs the refusal and returns false.
bool registration_info_ok(const char* name, bool info_missing, const registration_texts& texts);
// The registration steps of clients and servers, on the channel of a new
// zero-filled handle: the driver's register command (retried for about 60 s
// while the driver is busy when `retry_busy`), then the tables. Takes
// g_ch_lock. On failure, whatever the driver accepted is released again and
// no callback is left in the table; the caller frees the handle. 0 or the
// error.
int register_channel(vekar_channel* channel, const char* name, vekar_ssr_cb notify_ssr_cb, bool retry_busy)
    EXCLUDES(g_ch_lock);

// Releases a client registration (driver, tables, notification thread) as
// vekar_unregister_client does but keeps the handle allocated and readable, so
// a restart callback can retire a client that other threads may still hold.
// On 0 the channel's state is 0 (released); a later vekar_unregister_client
// of the handle then only wipes and frees it. Otherwise the driver's error or
// -EINVAL for a bad handle, and nothing changed.
int release_client_keep_handle(vekar_client* client) EXCLUDES(g_ch_lock);

// Handle checks; each logs one error message under its own name.
bool is_valid_vekar_client_handle(const vekar_client* client);
bool is_valid_vekar_server_handle(const vekar_service* service);
bool vekar_is_client_handle_valid(const vekar_client* client);

}  // namespace vekar
