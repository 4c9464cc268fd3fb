// The restart-callback table and the notification thread that calls every
// callback once when the link to the SP goes down.
#pragma once

#include <mutex>

#include "vekar.h"

namespace vekar {

// Distinct restart callbacks, null when empty, and their count. Guarded by
// g_ch_lock (transport/channels.h).
extern vekar_ssr_cb g_ssr_cbs[VEKAR_MAX_SSR_CBS];
extern int ssr_cb_num;

// Enters the callback (once) and makes sure the notification thread runs.
// g_ch_lock held. 0, or the error of starting the thread. `added`, when
// given, tells whether this call entered the callback (it was neither present
// nor refused by a full table), so a failed registration can take it out.
int vekar_add_ssr_cb(const vekar_channel* channel, vekar_ssr_cb notify_ssr_cb, bool* added = nullptr);
// Removes the callback from the table. g_ch_lock held.
void del_ssr_cb(vekar_ssr_cb notify_ssr_cb);
// Waits until the notification thread is not calling `notify_ssr_cb`, unless
// the caller is that thread. `ch_lock` holds g_ch_lock; it is released while
// waiting. Called after the callback left the table, it returns once the
// callback neither runs nor will be called.
void wait_ssr_cb_returned(std::unique_lock<std::mutex>& ch_lock, vekar_ssr_cb notify_ssr_cb);
// Stops and joins the notification thread when no callback is left. Called
// with no lock held, from any thread (the notification thread included).
// Gives up after a few seconds when SIGUSR2 no longer interrupts the thread's
// wait; the thread then ends by itself at the next link change.
void stop_ssr_thread();

// The restart callback of the SP reset: sets is_ssr_detected.
void vekar_notify_ssr_cb();

}  // namespace vekar
