// Serialisation of exchanges on a channel. The driver queues the replies of a
// channel in order and hands them to whichever get-message comes first, so
// two threads that each send a request and then wait for its reply on the
// same channel may receive each other's replies. Every exchange (a send and
// the receive of its reply) on one channel name therefore holds that name's
// exchange guard from before the send until after the receive; exchanges on
// different names do not wait for each other.
//
// Take the guard with no library lock held, and take no other exchange guard
// while holding one. It is held across the blocking receive, so other
// exchanges on the same name wait up to that exchange's time-outs.
#pragma once

#include <stddef.h>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "transport/channels.h"
#include "transport/driver.h"
#include "vekar/vekar_transport.h"

namespace vekar {

struct exchange_slot;

// A channel name cut to the 31 characters a name may have and zero-filled to
// the 32 bytes of a command's name field: what the guard compares, and what
// an exchange copies into each of its commands.
struct channel_name_field {
  alignas(8) char bytes[kChNameSize] = {};

  // Byte by byte: names are short, and an exchange makes no library call
  // for them.
  explicit channel_name_field(const char* name) {
    for (size_t i = 0; i < kChNameSize - 1 && name[i] != '\0'; ++i) bytes[i] = name[i];
  }
};

// Every name's exchange guard, as the analysis sees them: a guard holds this
// for its life. Its place in the lock order is before g_ch_lock (an exchange
// takes the owed-reply table's lock and the open lock, never g_ch_lock); a
// guard taken while another is held is reported as taken twice.
extern lock_family g_exchange_guards ACQUIRED_BEFORE(g_ch_lock);

class SCOPED_CAPABILITY channel_exchange_guard {
 public:
  // Waits until no other exchange holds `ch_name` (compared over the 31
  // characters a channel name may have), then holds it. A null name holds
  // nothing (the analysis counts it as held all the same).
  explicit channel_exchange_guard(const char* ch_name) ACQUIRE(g_exchange_guards);
  explicit channel_exchange_guard(const channel_name_field& name) ACQUIRE(g_exchange_guards);
  ~channel_exchange_guard() RELEASE();
  channel_exchange_guard(const channel_exchange_guard&) = delete;
  channel_exchange_guard& operator=(const channel_exchange_guard&) = delete;

 private:
  void take(const channel_name_field& name);

  exchange_slot* slot_ = nullptr;
};

}  // namespace vekar
