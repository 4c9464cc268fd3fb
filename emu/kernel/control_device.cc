// The control device /dev/vekar: its command table.
#include "kernel/control_cmds.h"
#include "kernel/uapi.h"

namespace emu {
namespace {

// Tells dispatch, for each code of this device, how the record is copied and logged, which handler
// runs and which descriptors a forwarded command must bring along. The layout has to fit what the
// handler reads, since the handler sees only the copy made by it. Entries without a fourth value
// name no descriptors.
constexpr CommandSpec kCommands[] = {
    {uapi::kLinkState, Layout::Record, cmd_link_state},
    {uapi::kCreateShareable, Layout::NamedRecord, cmd_create_shareable},
    {uapi::kRegister, Layout::NamedRecord, cmd_register},
    {uapi::kUnregister, Layout::NamedRecord, cmd_unregister},
    {uapi::kIsServerConnected, Layout::NamedRecord, cmd_is_server_connected},
    {uapi::kSendMessage, Layout::SendMessage, cmd_send_message},
    {uapi::kSendModified, Layout::SendModified, cmd_send_modified, Names::DmaTable},
    {uapi::kNextRequestSize, Layout::NamedRecord, cmd_next_request_size},
    {uapi::kGetMessage, Layout::GetMessage, cmd_get_message},
    {uapi::kLockDmaBuf, Layout::NamedRecord, cmd_lock_dma_buf, Names::LockRecordFd},
    {uapi::kUnlockDmaBuf, Layout::NamedRecord, cmd_unlock_dma_buf, Names::LockRecordFd},
    {uapi::kRestartSp, Layout::None, cmd_restart_sp},
    {uapi::kEnableSsr, Layout::None, cmd_enable_ssr},
};

}  // namespace

// The table has static storage, which dispatch relies on: its index keeps pointers to these
// entries.
std::span<const CommandSpec> control_device_commands() { return kCommands; }

}  // namespace emu
