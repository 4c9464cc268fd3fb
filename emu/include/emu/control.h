// Control API of the SP emulator, for tests, tools and benchmarks.
//
// The emulator plays the kernel drivers behind /dev/vekar and /dev/tevo_utils
// and the SP behind them. It takes over the ioctl symbol of the process (linked
// into a test binary, or preloaded by vekar-emu) and serves descriptors of its
// device nodes; every other descriptor goes to the kernel unchanged.
//
// Blocking commands (link-state wait, get-message, next-request-size, event
// wait) block in an interruptible system call (futex), so a signal delivered to
// the blocked thread makes the command fail with EINTR. Time-outs are real time.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// Starts the emulated SP (link up, boot effects such as the sysfs files).
// Called once by the test main or the preload library, inside the sandbox.
void power_on();

// ---- Command log: every command the drivers received, in order. ----
struct CommandRecord {
  int device = 0;              // 0: /dev/vekar, 1: /dev/tevo_utils, 2: a DMA buffer
  uint32_t code = 0;           // the command code as received
  bool has_record = false;     // a record pointer came with the command
  std::string ch_name;         // for commands whose record starts with a channel name
  uint32_t timeout_ms = 0;     // message commands
  uint32_t buffer_size = 0;    // message commands: payload size or room
  std::vector<uint8_t> payload;  // sent payload (send commands), or the whole record otherwise
  int32_t dma_fds[4] = {-1, -1, -1, -1};  // modified messages: the DMA table as received
  uint32_t dma_offsets[4] = {0, 0, 0, 0};
  int result = 0;              // what the driver answered (0 or more, or -errno)
};
std::vector<CommandRecord> command_log();
// Records of one command code only.
std::vector<CommandRecord> command_log(uint32_t code);
void clear_command_log();

// ---- Fault injection ----
// The next `count` commands with this code fail with `err` (a positive errno)
// before the driver acts on them. A count of -1 fails every one until cleared.
void fail_next(uint32_t code, int count, int err);
void clear_failures();

// ---- Link and restart ----
bool link_up();
// Sets the link state directly (no boot effects); wakes link-state waiters.
void set_link_up(bool up);
// Restarts the SP: link down now, up again after the boot delay, with the boot
// effects. The same as the driver's restart command.
void restart_sp();
// Boot delay of a restart (default 20 ms).
void set_boot_delay(std::chrono::milliseconds delay);
// Blocks until the SP is up and not booting (or the time-out passes).
bool wait_booted(std::chrono::milliseconds timeout);
// Number of completed SP boots (power-on counts as the first).
uint64_t boot_count();
// Whether the enable-SSR command has been received.
bool ssr_enabled();

// ---- Channels ----
// Whether an AP-side registration holds this name now.
bool is_registered(const std::string& name);
bool is_shareable(const std::string& name);

// ---- SP side: sysfs files the SP publishes at boot ----
// The firmware name written to the sysfs "firmware_name" file at every boot
// (default "tevo1t.b01\n"); written at once as well.
void set_firmware_name_file(const std::string& contents);
// Removes the file (until the next boot or set_firmware_name_file).
void remove_firmware_name_file();

}  // namespace emu
