// Replies owed on a channel. The SP answers every request it was sent, one
// reply per request, in order, however late. A client exchange whose request
// the driver took but which ended without its reply (a time-out, a signal, a
// receive that failed before taking a message) leaves that reply owed: when
// it comes, the driver hands it to whichever receive on the channel comes
// next, and nothing in the reply tells which request it answers. This table
// keeps, per channel name in the process:
//  - the replies owed, each with the time its request was sent, so that the
//    next exchange can take and discard them before it sends its own request
//    (discard_owed_replies in transport/messaging.h), waiting for each no
//    longer than the exchange's time-out after that send;
//  - the replies given up: owed ones that did not come by then. One may still
//    come, and the channel is then one reply behind. Until they come, or until
//    kWatchFactor time-outs after the last one's send, the channel is
//    "suspect": each exchange's receive is followed by a check for a second
//    message, which shows the channel out of step (transport/messaging.cc).
//
// The counts follow the name, not a registration: a late reply reaches the
// channel's next registration as well. An SP restart drops every reply still
// on its way, so the restart paths forget them all. Every call takes the
// table's own lock only; the counts of one name are changed by that name's
// exchanges, which hold its exchange guard (transport/exchange_guard.h).
#pragma once

#include <stdint.h>

#include <atomic>

namespace vekar {

// How long a reply given up is watched for, in time-outs after its send.
inline constexpr uint32_t kWatchFactor = 4;

// The monotonic clock in nanoseconds, the time base of this table.
int64_t monotonic_ns();

// One more reply owed on `ch_name`, its request sent at `sent_ns`; the new
// count of owed replies.
uint32_t note_owed_reply(const char* ch_name, int64_t sent_ns);
// The number of replies owed on `ch_name`; with `oldest_sent_ns` (may be
// null) the send time of the oldest.
uint32_t owed_reply_count(const char* ch_name, int64_t* oldest_sent_ns = nullptr);
// The oldest owed reply of `ch_name` taken and discarded; the count left.
uint32_t settle_owed_reply(const char* ch_name);
// Every owed reply of `ch_name` given up: watched until `watch_until_ns`.
void give_up_owed_replies(const char* ch_name, int64_t watch_until_ns);
// The replies owed and given up on `ch_name`.
uint32_t replies_outstanding(const char* ch_name);
// Whether some name may have an entry in the table: set under the table's
// lock when one is taken, cleared under it when none is left. An exchange on
// a name with an entry holds the name's guard, so it sees what its own
// earlier exchanges set.
extern std::atomic<bool> g_owed_any_in_use;

// Whether some name may have a reply owed or given up (false in the steady
// state: then no name is behind).
inline bool any_reply_outstanding() { return g_owed_any_in_use.load(std::memory_order_acquire); }
// Whether `ch_name` may be behind: replies owed, or given up and still
// watched now (a watch that has ended is dropped here).
bool name_may_be_behind(const char* ch_name);
// The same, without a call or a lock while no name has a reply owed or given
// up.
inline bool channel_may_be_behind(const char* ch_name) {
  return any_reply_outstanding() && name_may_be_behind(ch_name);
}
// An exchange on a channel that may be behind took `taken` messages after
// sending its own request at `sent_ns` (its receive and the surplus found
// after it). They were the oldest of those outstanding (given up, then owed,
// then the exchange's own): the rest stay outstanding, the exchange's own
// reply as an owed one when it was not among those taken.
void settle_taken_messages(const char* ch_name, uint32_t taken, int64_t sent_ns);
// No reply is owed or given up on `ch_name` any more (none will come).
void forget_owed_replies(const char* ch_name);
// No reply is owed or given up on any channel: the SP restarted.
void forget_all_owed_replies();

}  // namespace vekar
