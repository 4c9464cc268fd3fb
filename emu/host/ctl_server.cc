// `vekar-emu ctl` sessions in the host.
#include "host/host_socket.h"

namespace emu::host {

void serve_ctl(int) {}

}  // namespace emu::host
