// Link-state query shared by the transport, the services and the IAR engine.
#pragma once

namespace vekar {

// The link state (1 or more up, 0 down) or a negated errno value. With `wait`
// it blocks until the state changes; interruptions are retried unless the
// notification thread has been asked to stop.
int vekar_check_link_up_state(bool wait);

// The same query on a control-device descriptor of the caller's own
// (open_watch_descriptor), or on the shared one when `fd` is negative. The
// driver reports to a descriptor every link-down after the descriptor's
// previous link-state answer: a wait that arrives after such a down answers
// "down" at once.
int vekar_check_link_up_state_on(int fd, bool wait);

}  // namespace vekar
