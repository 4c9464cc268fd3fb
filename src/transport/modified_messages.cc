// Modified messages and DMA-buffer locks.
#define LOG_TAG "vekarlib"

#include "transport/modified_messages.h"

#include <errno.h>
#include <string.h>

#include "common/heap_block.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/thread_id.h"
#include "transport/driver.h"
#include "transport/exchange_guard.h"
#include "transport/handle_calls.h"
#include "transport/messaging.h"

namespace vekar {
namespace {

// Sends messages that carry a four-entry DMA-buffer table and locks or unlocks single DMA buffers,
// both through driver ioctls. A client request is validated and handed to channel_exchange, which
// sends it and receives the reply under the channel's exchange guard. A server response is
// validated, sent directly, and then moves the channel's state on. The public table is copied into
// the driver command as raw bytes, so these checks stop the build if the size or a checked field
// offset of the two layouts drifts apart.
static_assert(sizeof(vekar_dma_info_table) == sizeof(vekar_modified_message_cmd::info_table));
static_assert(offsetof(vekar_dma_info, fd) == offsetof(vekar_dma_info_cmd_entry, fd));
static_assert(offsetof(vekar_dma_info, offset) == offsetof(vekar_dma_info_cmd_entry, offset));

constexpr uint32_t kMaxLockFd = 999;

}  // namespace

// Builds one zeroed block holding the command header with the payload directly behind it, and
// passes that to the driver. Only the table pointer is checked here: the name and buffer must
// already have been validated by the caller.
int vekar_send_modified_message(const char* ch_name, const void* buf, uint32_t size,
                                const vekar_dma_info_table* info_table, uint32_t timeout_ms) {
  static constexpr char kRoutine[] = "vekar_send_modified_message";
  if (info_table == nullptr) {
    LOGE_AS(kRoutine, "Vekar send modified message: invalid info_table pointer\n");
    return -EINVAL;
  }
  const size_t block_size = sizeof(vekar_modified_message_cmd) + size;
  heap_block block = heap_block::zeroed(block_size);
  if (!block.ok()) {
    LOGE_AS(kRoutine, "Vekar send modified message: malloc failed\n");
    return -ENOMEM;
  }
  auto* cmd = block.as<vekar_modified_message_cmd>();
  cmd->timeout_ms = timeout_ms;
  cmd->buffer_size = size;
  copy_str(cmd->ch_name, sizeof(cmd->ch_name), ch_name);
  // A message of size 0 may come with a null buf, which memcpy must not be given even for zero
  // bytes.
  if (size != 0) memcpy(block.get() + sizeof(vekar_modified_message_cmd), buf, size);
  memcpy(cmd->info_table, info_table, sizeof(cmd->info_table));

  LOGD_AS(kRoutine, "Vekar send modified message cmd: ch_name [%s], buffer_size [%u], timeout_ms [%u]\n", cmd->ch_name,
       cmd->buffer_size, cmd->timeout_ms);
  for (int i = 0; i < 4; ++i) {
    LOGD_AS(kRoutine, "DMA info table [%d]: fd[%d] - offset[%u]\n", i, cmd->info_table[i].fd,
            cmd->info_table[i].offset);
  }
  int ret = vekar_ioctl(VEKAR_IOCTL_SEND_MODIFIED_MESSAGE, cmd);
  // The name is saved on the stack because cmd points into the block, which is released before the
  // closing log line.
  char name[kChNameSize];
  copy_str(name, sizeof(name), cmd->ch_name);
  block.reset();
  LOGD_AS(kRoutine, "Vekar send modified message cmd done: ch_name[%s], ret[%d]\n", name, ret);
  return ret;
}

int vekar_manage_dma_buffer_lock(const char* ch_name, int32_t fd, uint32_t cmd) {
  static constexpr char kRoutine[] = "vekar_manage_dma_buffer_lock";
  // The bounded strnlen never reads past kChNameSize bytes and requires the terminator within
  // them, so an overlong name is refused instead of being cut to a different one.
  if (ch_name == nullptr || ch_name[0] == '\0' || strnlen(ch_name, kChNameSize) >= kChNameSize) {
    LOGE_AS(kRoutine, "Vekar lock dma buffer: Invalid channel name\n");
    return -EINVAL;
  }
  // The cast lets one comparison cover both ends of the range: -1 becomes 4294967295 and is
  // refused, while 0 and 999 pass.
  if (static_cast<uint32_t>(fd) > kMaxLockFd) {
    LOGE_AS(kRoutine, "Vekar lock dma buffer: Invalid fd [%d]\n", fd);
    return -EINVAL;
  }
  vekar_dma_buf_lock_cmd lock_cmd{};
  copy_str(lock_cmd.ch_name, sizeof(lock_cmd.ch_name), ch_name);
  lock_cmd.fd = fd;
  LOGD_AS(kRoutine, "Vekar manage DMA buffer lock cmd: ch_name[%s], fd[%d], PID[0x%x]\n", lock_cmd.ch_name, fd,
       thread_id_for_log());
  int ret = vekar_ioctl(cmd, &lock_cmd);
  LOGD_AS(kRoutine, "Vekar manage DMA buffer lock cmd done: ch_name[%s], ret[%d]\n", lock_cmd.ch_name, ret);
  return ret;
}

}  // namespace vekar

extern "C" VEKAR_EXPORT int vekar_client_send_modified_command(vekar_client* client, const void* req,
                                                                uint32_t req_size, void* resp, uint32_t resp_size,
                                                                const vekar_dma_info_table* info_table,
                                                                uint32_t timeout_ms) {
  static constexpr char kRoutine[] = "vekar_client_send_modified_command";
  using namespace vekar;
  handle_call call(client);
  if (refused_call(call, kRoutine)) return -EINVAL;
  int ret = vekar_send_message_input_validation(client, req, req_size, resp, resp_size);
  if (ret != 0) return ret;
  if (info_table == nullptr) {
    LOGE_AS(kRoutine, "Vekar send modified message: invalid info_table pointer\n");
    return -EINVAL;
  }
  return channel_exchange(client->ch->ch_name, req, req_size, info_table, resp, resp_size, timeout_ms,
                          owed_replies::note);
}

extern "C" VEKAR_EXPORT int vekar_server_send_modified_response(vekar_service* service, const void* resp,
                                                                 uint32_t resp_size,
                                                                 const vekar_dma_info_table* info_table) {
  static constexpr char kRoutine[] = "vekar_server_send_modified_response";
  using namespace vekar;
  handle_call call(service);
  if (refused_call(call, kRoutine)) return -EINVAL;
  if (info_table == nullptr) {
    LOGE_AS(kRoutine, "Vekar server send modified resp: Invalid info table pointer\n");
    return -EINVAL;
  }
  int ret = vekar_send_response_input_validation(service, resp, resp_size);
  if (ret != 0) return ret;
  vekar_dma_info_table table = *info_table;
  ret = vekar_send_modified_message(service->ch->ch_name, resp, resp_size, &table, 0);
  if (ret >= 0) service->ch->state = VEKAR_CH_STATE_RESP_SENT;
  return ret;
}

extern "C" VEKAR_EXPORT int vekar_lock_ion_buffer(const char* ch_name, int32_t fd) {
  return vekar::vekar_manage_dma_buffer_lock(ch_name, fd, VEKAR_IOCTL_LOCK_DMA_BUF);
}

extern "C" VEKAR_EXPORT int vekar_unlock_ion_buffer(const char* ch_name, int32_t fd) {
  return vekar::vekar_manage_dma_buffer_lock(ch_name, fd, VEKAR_IOCTL_UNLOCK_DMA_BUF);
}
