// The restart-callback table and the notification thread that calls every
// callback once when the link to the SP goes down.
#pragma once

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "transport/channels.h"
#include "vekar/vekar_transport.h"

namespace vekar {

// The callback table and the thread's state are in transport/ssr_thread_state.h.

// Enters the callback (once) and makes sure the notification thread runs.
// g_ch_lock held. 0, or the error of starting the thread. `added`, when
// given, tells whether this call entered the callback (it was neither present
// nor refused by a full table), so a failed registration can take it out.
int vekar_add_ssr_cb(const vekar_channel* channel, vekar_ssr_cb notify_ssr_cb, bool* added = nullptr)
    REQUIRES(g_ch_lock);
// Removes the callback from the table. g_ch_lock held.
void del_ssr_cb(vekar_ssr_cb notify_ssr_cb) REQUIRES(g_ch_lock);
// Waits until the notification thread is not calling `notify_ssr_cb`, unless
// the caller is that thread. `ch_lock` holds g_ch_lock; it is released while
// waiting. Called after the callback left the table, it returns once the
// callback neither runs nor will be called.
void wait_ssr_cb_returned(unique_lock& ch_lock, vekar_ssr_cb notify_ssr_cb) REQUIRES(g_ch_lock);
// Stops and joins the notification thread when no callback is left. Called
// with no lock held, from any thread (the notification thread included).
// Gives up after a few seconds when SIGUSR2 no longer interrupts the thread's
// wait; the thread then ends by itself at the next link change.
void stop_ssr_thread() EXCLUDES(g_ch_lock);

// The restart callback of the SP reset: sets is_ssr_detected.
void vekar_notify_ssr_cb();

}  // namespace vekar
