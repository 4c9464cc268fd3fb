// Replies owed on a channel. The SP answers every request it was sent, one
// reply per request, in order, however late. A client exchange whose request
// the driver took but which ended without its reply (a time-out, a signal, a
// receive that failed before taking a message) leaves that reply owed: when
// it comes, the driver hands it to whichever receive on the channel comes
// next, and nothing in the reply tells which request it answers. This table
// counts, per channel name in the process, the replies owed, so that the next
// exchange can take and discard them before it sends its own request
// (discard_owed_replies in transport/messaging.h).
//
// The count follows the name, not a registration: a late reply reaches the
// channel's next registration as well. An SP restart drops every reply still
// on its way, so the restart paths forget them all. Every call takes the
// table's own lock only; the count of one name is changed by that name's
// exchanges, which hold its exchange guard (transport/exchange_guard.h).
#pragma once

#include <stdint.h>

namespace vekar {

// One more reply owed on `ch_name`; its new count.
uint32_t note_owed_reply(const char* ch_name);
// One owed reply of `ch_name` taken and discarded; the count left.
uint32_t settle_owed_reply(const char* ch_name);
// The number of replies owed on `ch_name`.
uint32_t owed_reply_count(const char* ch_name);
// No reply is owed on `ch_name` any more (none will come).
void forget_owed_replies(const char* ch_name);
// No reply is owed on any channel: the SP restarted.
void forget_all_owed_replies();

}  // namespace vekar
