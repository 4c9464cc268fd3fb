// The control device's commands as the library issues them; the records and
// command codes are the drivers' interface header's (vekar/vekar_driver.h).
#pragma once

#include <vekar_base/unique_fd.h>

#include <stddef.h>
#include <stdint.h>

#include "vekar/vekar_driver.h"
#include "vekar/vekar_transport.h"

namespace vekar {

// The records and codes are the drivers' interface header's; here they are
// named in the library's namespace as well.
using ::vekar_dma_buf_lock_cmd;
using ::vekar_dma_info_cmd_entry;
using ::vekar_link_state_cmd;
using ::vekar_message_cmd;
using ::vekar_modified_message_cmd;
using ::vekar_name_cmd;
using ::vekar_next_request_size_cmd;

inline constexpr size_t kChNameSize = VEKAR_CH_NAME_SIZE;
inline constexpr uint32_t kLinkStateEventId = VEKAR_LINK_STATE_EVENT_ID;

// Waits until the SP kernel and control device nodes exist as character
// devices; true when both are ready.
bool wait_skp_ready();

// Issues a control-device command on `fd` as vekar_ioctl does on the shared
// descriptor (with its messages): the result, or the negated errno value.
// `debug`: whether debug messages are logged (LOG_DEBUG_ON in common/log.h);
// with false the command's progress message is not offered to the log.
int issue_control_command(int fd, unsigned long cmd, void* arg, bool debug = true);

// vekar_ioctl for a caller that asked once whether debug messages are logged.
int control_command(unsigned long cmd, void* arg, bool debug);

// A control-device descriptor of the caller's own, for a link watch whose
// answers must not depend on other threads' commands (the driver keeps what
// it told a descriptor per descriptor). Empty after the failure's message.
unique_fd open_watch_descriptor();

}  // namespace vekar
