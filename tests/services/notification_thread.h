// Lets a test end only once the restart-notification thread has settled: it
// has ended, or it waits on the link again. A thread that ends on its own
// after a link-down is detached and still signals the thread state's
// condition variable, which must not race with the process's exit.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>

#include "emu/control.h"
#include "transport/ssr_thread_test_access.h"
#include "wait_until.h"

namespace services_test {

inline bool notification_thread_settled() {
  if (!vekar::ssr_test_access::thread_started()) return true;
  return emu::link_state_waiters() > 0;
}

inline void wait_for_notification_thread_to_settle() {
  vekar_test::wait_until(notification_thread_settled);
}

}  // namespace services_test
