// Link-state query shared by the transport, the services and the IAR engine.
#pragma once

namespace vekar {

// The link state (1 or more up, 0 down) or a negated errno value. With `wait`
// it blocks until the state changes; interruptions are retried unless the
// notification thread has been asked to stop.
int vekar_check_link_up_state(bool wait);

}  // namespace vekar
