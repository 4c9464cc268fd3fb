// Preloaded by vekar-emu into every process of the sandbox, before main runs.
// Where the sandbox's emulator host listens, the process forwards its device
// commands to it (one SP for the whole sandbox); without a host it powers an
// SP of its own on.
#include <unistd.h>

#include "emu/control.h"
#include "emu/sandbox.h"
#include "host/client.h"
#include "host/host_socket.h"
#include "preload_closes.h"

namespace {

__attribute__((constructor)) void vekar_emu_preload_init() {
  if (!emu::sandbox::inside()) return;
  // A node descriptor is classified once while every close of its number is
  // seen.
  emu_watch_closes();
  if (access(emu::host::kSocketPath, F_OK) == 0) {
    emu::host::enable_forwarding();
  } else {
    emu::power_on();
  }
}

}  // namespace
