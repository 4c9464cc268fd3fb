// The sandbox: a private mount namespace over a fresh tmpfs root in which the
// device's fixed paths (/dev, /sys, /mnt/vendor, /vendor) are the sandbox's own.
// Nothing is written to the host's /dev, /sys, /mnt or /vendor.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace emu::sandbox {

enum class Node { Control, SpKernel, Utils };           // /dev/vekar, /dev/sp_kernel, /dev/tevo_utils
enum class NodeKind { Missing, CharDevice, RegularFile };
enum class Partition { Persist, KivNvm };                // /mnt/vendor/persist, /mnt/vendor/kivnvm

// The platform's system user and group (owner of the device nodes).
inline constexpr uid_t kSystemId = 1000;
// The device nodes' mode.
inline constexpr mode_t kNodeMode = 0660;

struct Options {
  NodeKind control = NodeKind::CharDevice;
  NodeKind sp_kernel = NodeKind::CharDevice;
  NodeKind utils = NodeKind::CharDevice;
  // Persistent state (SP storage, database partitions, vendor images). Empty:
  // everything lives on fresh tmpfs and vanishes with the sandbox.
  std::string state_dir;
  // Size limits in bytes of the database partitions; 0 means the tmpfs default.
  uint64_t persist_size_limit = 0;
  uint64_t kivnvm_size_limit = 0;
  // Device numbers of the three nodes (Node order) where they are served by
  // real devices (emu/cuse/); 0: harmless host devices' numbers. Needs root.
  dev_t node_rdev[3] = {0, 0, 0};
  // The kernel's DMA-BUF heaps (/dev/dma_heap) are bound into the sandbox.
  bool kernel_dma_heaps = false;
  // The kernel's /dev/cuse is bound into the sandbox, for a host started
  // inside it that serves real nodes (vekar-emu run --cuse); that host's
  // sandbox gets the kernel's DMA-BUF heaps, which this one's processes do
  // not see.
  bool kernel_cuse = false;
  // The group of the device nodes: the daemon's. As on a device the nodes
  // are read-write for owner (system) and group only, whatever the umask;
  // applied when the sandbox makes real nodes (as root).
  gid_t node_group = kSystemId;
};

// Enters a fresh sandbox. Must be called before the process starts threads.
// Returns 0 or a negated errno value (the reason is printed on stderr).
int enter(const Options& options);

// Enters the sandbox of a running process: its user namespace (when it has
// one of its own), its mount namespace and its root; the current directory
// stays where it is there too. Must be called before the process starts
// threads. Returns 0 or a negated errno value (the reason is printed on
// stderr).
int join(int pid);

// True once enter() or join() has succeeded in this process (or an
// ancestor).
bool inside();

// Reshapes a device node of the current sandbox.
int set_node(Node node, NodeKind kind);

// Size-limits a database partition (tmpfs only); 0 lifts the limit.
int limit_partition(Partition partition, uint64_t bytes);

// Fixed paths inside the sandbox.
const char* node_path(Node node);
inline constexpr const char* kSysfsDir = "/sys/devices/platform/soc/soc:kalt,tevo_utils";
inline constexpr const char* kPersistDir = "/mnt/vendor/persist";
inline constexpr const char* kKivNvmDir = "/mnt/vendor/kivnvm";
inline constexpr const char* kImageDir = "/vendor/firmware_mnt/image";
// The emulated SP's own storage (device key, IAR state, system data).
inline constexpr const char* kSpStateDir = "/.vekar-emu/sp";
// Marker present inside every sandbox.
inline constexpr const char* kMarker = "/.vekar-emu/sandbox";

}  // namespace emu::sandbox
