// Preloaded by vekar-emu: powers the emulated SP on in every process of the
// sandbox, before main runs.
#include "emu/control.h"
#include "emu/sandbox.h"

namespace {

__attribute__((constructor)) void vekar_emu_preload_init() {
  if (emu::sandbox::inside()) emu::power_on();
}

}  // namespace
