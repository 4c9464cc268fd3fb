// Channel contexts and registration: the channel table, the registration
// steps clients and servers share, client registration, the server-connected
// query and shareable channels.
#define LOG_TAG "vekarlib"

#include "transport/channels.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/channel_names.h"
#include "common/heap_block.h"
#include "common/log.h"
#include "common/secure_zero.h"
#include "common/strings.h"
#include "common/thread_id.h"
#include "transport/driver.h"
#include "transport/handle_calls.h"
#include "transport/ssr_notify.h"

namespace vekar {

// Covers g_channels and the callback held in a channel. register_channel holds it across the
// driver call too, while vekar_unregister takes it only after the driver has answered.
mutex g_ch_lock;
// A null entry is a free slot. The table doesn't own its channels: a client's channel lies inside
// its handle, so the entry must be cleared before that handle is freed.
vekar_channel* g_channels[VEKAR_MAX_CHANNELS] = {};

namespace {

constexpr int kBusyAttempts = 600;
constexpr useconds_t kBusySleepUs = 100000;

// Looks at no more than kChNameSize bytes, so it can be used on a field without a terminator; the
// longest name that passes has kChNameSize - 1 characters.
bool name_is_terminated(const char* name) { return strnlen(name, kChNameSize) < kChNameSize; }

// Clears the command first, so the bytes behind a short name go to the driver as zeros.
void fill_name_cmd(vekar_name_cmd* cmd, const char* name) {
  memset(cmd, 0, sizeof(*cmd));
  copy_str(cmd->ch_name, sizeof(cmd->ch_name), name);
}

// The three handle rules shared by the client and server checks.
template <typename Handle>
bool check_handle(const Handle* handle, const char* routine, const char* bad_pointer, const char* bad_channel,
                  const char* bad_name) {
  // The order matters, as each test makes the next read possible: the handle, then its channel and
  // magic, then the name. The name must be terminated because callers log it with %s and copy it
  // into driver commands.
  if (handle == nullptr) {
    LOGE_AS(routine, "%s", bad_pointer);
    return false;
  }
  const vekar_channel* ch = handle->ch;
  if (ch == nullptr || ch->magic != VEKAR_CH_MAGIC) {
    LOGE_AS(routine, "%s", bad_channel);
    return false;
  }
  if (ch->ch_name[0] == '\0' || !name_is_terminated(ch->ch_name)) {
    LOGE_AS(routine, "%s", bad_name);
    return false;
  }
  return true;
}

}  // namespace

bool is_valid_vekar_client_handle(const vekar_client* client) {
  static constexpr char kRoutine[] = "is_valid_vekar_client_handle";
  return check_handle(client, kRoutine, "Invalid client handle pointer\n", "Invalid client channel\n",
                      "Invalid client channel name\n");
}

bool is_valid_vekar_server_handle(const vekar_service* service) {
  static constexpr char kRoutine[] = "is_valid_vekar_server_handle";
  return check_handle(service, kRoutine, "Invalid server handle pointer\n", "Invalid server channel\n",
                      "Invalid server channel name\n");
}

// Tests the pointer and the magic only; unlike is_valid_vekar_client_handle it doesn't look at the
// name.
bool vekar_is_client_handle_valid(const vekar_client* client) {
  static constexpr char kRoutine[] = "vekar_is_client_handle_valid";
  if (client == nullptr) {
    LOGE_AS(kRoutine, "invalid client param.\n");
    return false;
  }
  const vekar_channel* ch = client->ch;
  if (ch == nullptr || ch->magic != VEKAR_CH_MAGIC) {
    char name[kChNameSize] = "";
    if (ch != nullptr) memcpy(name, ch->ch_name, sizeof(name) - 1);  // the field may lack a terminator
    LOGE_AS(kRoutine, "invalid ch [%s] context.\n", name);
    return false;
  }
  return true;
}

// Called with g_ch_lock held. The driver's error is returned unchanged, because register_channel
// looks for -EBUSY in it.
int vekar_ch_register(vekar_channel* channel, const char* name) {
  static constexpr char kRoutine[] = "vekar_ch_register";
  // The caller's name is read within the field's length only.
  if (!copy_str_bounded(channel->ch_name, sizeof(channel->ch_name), name)) {
    LOGE_AS(kRoutine, "name too long.\n");
    return -EINVAL;
  }
  vekar_name_cmd cmd;
  fill_name_cmd(&cmd, channel->ch_name);
  LOGD_AS(kRoutine, "Vekar channel register cmd: ch_name[%s], PID [0x%x]\n", cmd.ch_name, thread_id_for_log());
  int ret = vekar_ioctl(VEKAR_IOCTL_REGISTER_CH, &cmd);
  if (ret != 0) {
    LOGE_AS(kRoutine, "Vekar register cmd failed: ch_name[%s], err [%d]\n", cmd.ch_name, ret);
    return ret;
  }
  // Set only once the driver has accepted the name. The magic makes the handle pass check_handle,
  // and the state tells the roll-back and vekar_unregister_client that there is a registration to
  // release.
  channel->magic = VEKAR_CH_MAGIC;
  channel->state = VEKAR_CH_STATE_REGISTERED;
  LOGD_AS(kRoutine, "Vekar register cmd done: ch_name[%s]\n", cmd.ch_name);
  return 0;
}

// Enters the callback first and the channel second, and undoes the callback if the channel can't
// be entered. The caller holds g_ch_lock, which keeps the duplicate scan and the search for a free
// slot one step.
int vekar_add_ch(vekar_channel* channel, vekar_ssr_cb notify_ssr_cb) {
  static constexpr char kRoutine[] = "vekar_add_ch";
  channel->notify_ssr_cb = notify_ssr_cb;
  bool cb_added = false;
  int ret = 0;
  if (notify_ssr_cb != nullptr) {
    ret = vekar_add_ssr_cb(channel, notify_ssr_cb, &cb_added);
    if (ret != 0) {
      LOGE_AS(kRoutine, "Vekar add channel: failed to add callback for channel [%s], ret[%d]\n", channel->ch_name, ret);
    }
  }
  if (ret == 0) {
    // Duplicates are found by address, not by name.
    for (vekar_channel* entry : g_channels) {
      if (entry == channel) {
        LOGE_AS(kRoutine, "Vekar add channel: failed to add channel [%s], ret[%d]\n", channel->ch_name, -EINVAL);
        ret = -EINVAL;
        break;
      }
    }
  }
  if (ret == 0) {
    for (vekar_channel*& entry : g_channels) {
      if (entry == nullptr) {
        entry = channel;
        LOGD_AS("add_ch", "add ch [%s].\n", channel->ch_name);
        return 0;
      }
    }
    LOGE_AS(kRoutine, "Vekar add channel: failed to add channel [%s], ret[%d]\n", channel->ch_name, -ENOMEM);
    ret = -ENOMEM;
  }
  // A channel that was not entered leaves no callback behind: the callback
  // would otherwise outlive the registration whatever the driver says to
  // its release. A callback that another channel entered stays.
  if (cb_added) del_ssr_cb(notify_ssr_cb);
  // The roll-back in register_channel runs vekar_unregister on this channel next; a callback left
  // here would be deleted there a second time, or taken away from another channel that entered it.
  channel->notify_ssr_cb = nullptr;
  return ret;
}

// Asks the driver first: if it refuses, the table entry and callback stay as they were and the
// caller may try again. Must be called without g_ch_lock, which it takes itself.
int vekar_unregister(vekar_channel* channel) {
  static constexpr char kRoutine[] = "vekar_unregister";
  LOGD_AS(kRoutine, "Vekar unregister cmd: ch_name[%s], PID[0x%x]\n", channel->ch_name, thread_id_for_log());
  vekar_name_cmd cmd;
  fill_name_cmd(&cmd, channel->ch_name);
  int ret = vekar_ioctl(VEKAR_IOCTL_UNREGISTER_CH, &cmd);
  if (ret != 0) return ret;
  {
    unique_lock lock(g_ch_lock);
    // Copied because the field is cleared below, while the wait at the end of this block still
    // needs the value.
    const vekar_ssr_cb cb = channel->notify_ssr_cb;
    if (cb != nullptr) {
      LOGD_AS(kRoutine, "Vekar unregister: remove SSR cb[%p]\n", reinterpret_cast<void*>(cb));
      del_ssr_cb(cb);
      channel->notify_ssr_cb = nullptr;
    }
    for (vekar_channel*& entry : g_channels) {
      if (entry == channel) {
        entry = nullptr;
        LOGD_AS("del_ch", "del ch [%s].\n", channel->ch_name);
        break;
      }
    }
    // Out of the table now; a call already under way ends before we return.
    wait_ssr_cb_returned(lock, cb);
  }
  stop_ssr_thread();
  LOGD_AS(kRoutine, "Vekar unregister cmd done: ch_name[%s], ret[%d]\n", channel->ch_name, 0);
  return 0;
}

// Waits for readiness before looking at the arguments, so even a bad call may wait here. The
// caller passes info_missing separately because it can't read a name through a null info.
bool registration_info_ok(const char* name, bool info_missing, const registration_texts& texts) {
  if (!wait_skp_ready()) {
    LOGE_AS(texts.routine, "%s", texts.not_ready);
    return false;
  }
  if (info_missing || name == nullptr) {
    LOGE_AS(texts.routine, "%s", texts.bad_info);
    return false;
  }
  // The comparison stops at kChNameSize because the name's length hasn't been checked yet.
  if (strncmp(name, kControlChName, kChNameSize) == 0) {
    LOGE_AS(texts.routine, "%s", texts.control_channel);
    return false;
  }
  return true;
}

// Does the driver and the table step for a channel, or leaves neither in place as far as the
// driver allows. The channel must come in zeroed, since its state decides whether there is
// something to undo.
int register_channel(vekar_channel* channel, const char* name, vekar_ssr_cb notify_ssr_cb, bool retry_busy) {
  unique_lock lock(g_ch_lock);
  int ret = vekar_ch_register(channel, name);
  // The first try is made above, so at most 599 sleeps of 100 ms follow, about 60 s in all. Errors
  // other than -EBUSY end the loop at once.
  for (int attempt = 1; retry_busy && ret == -EBUSY && attempt < kBusyAttempts; ++attempt) {
    // The lock is dropped for the sleep, so other threads can register and unregister channels
    // meanwhile.
    lock.unlock();
    usleep(kBusySleepUs);
    lock.lock();
    ret = vekar_ch_register(channel, name);
  }
  if (ret == 0) ret = vekar_add_ch(channel, notify_ssr_cb);
  lock.unlock();
  if (ret == 0) return 0;
  stop_ssr_thread();
  // The driver accepted the name but the tables did not: release it again.
  if (channel->state == VEKAR_CH_STATE_REGISTERED) vekar_unregister(channel);
  return ret;
}

// The magic and name stay in place, so a thread still reading the handle finds them unchanged. If
// the driver refuses, the state stays too and the release can be tried again.
int release_client_keep_handle(vekar_client* client) {
  if (!is_valid_vekar_client_handle(client)) return -EINVAL;
  int ret = vekar_unregister(client->ch);
  if (ret != 0) return ret;
  client->ch->state = 0;  // clients' calls never read the state, so no reader races this
  return 0;
}

}  // namespace vekar

using namespace vekar;

extern "C" VEKAR_EXPORT vekar_client* vekar_register_client(const vekar_client_info* info) {
      static constexpr char kRoutine[] = "vekar_register_client";
  static constexpr registration_texts kTexts = {
      "vekar_register_client", "Control ch not ready\n", "Vekar register client: invalid client info\n",
      "Vekar register client: Control channel is for internal usage only\n"};
  if (!registration_info_ok(info != nullptr ? info->ch_name : nullptr, info == nullptr, kTexts)) return nullptr;
  char name[kChNameSize];
  copy_str_bounded(name, sizeof(name), info->ch_name);
  LOGD_AS(kRoutine, "Vekar register client: ch_name[%s], PID[0x%x]\n", name, thread_id_for_log());
  auto* client = static_cast<vekar_client*>(calloc(1, sizeof(vekar_client)));
  if (client == nullptr) {
    LOGE_AS(kRoutine, "Vekar register client: malloc failure\n");
    return nullptr;
  }
  client->ch = &client->context;
  if (register_channel(client->ch, info->ch_name, info->notify_ssr_cb, true) != 0) {
    secure_zero(client, sizeof(*client));  // handles are wiped before they are freed
    free(client);
    return nullptr;
  }
  track_handle(client);
  LOGD_AS(kRoutine, "Vekar register done: ch_name[%s]\n", client->ch->ch_name);
  return client;
}

extern "C" VEKAR_EXPORT int vekar_unregister_client(vekar_client* client) {
  static constexpr char kRoutine[] = "vekar_unregister_client";
  LOGD_AS(kRoutine, "Vekar unregister client\n");
  // Nothing of the handle is read before no other call can be inside it.
  const close_start start = begin_close(client);
  if (start == close_start::busy) {
    LOGE_AS(kRoutine, "Vekar unregister client: a call is still inside the handle\n");
    return -EBUSY;
  }
  const bool tracked = start == close_start::closing;
  int ret = is_valid_vekar_client_handle(client) ? 0 : -EINVAL;
  // A handle released by release_client_keep_handle is only freed.
  if (ret == 0 && client->ch->state != 0) ret = vekar_unregister(client->ch);
  if (ret != 0) {
    if (tracked) cancel_close(client);
    return ret;
  }
  if (tracked) end_close(client);
  secure_zero(client, sizeof(*client));
  free(client);
  return 0;
}

extern "C" VEKAR_EXPORT bool vekar_client_is_server_connected(const vekar_client* client) {
  static constexpr char kRoutine[] = "vekar_client_is_server_connected";
  handle_call call(client);
  if (refused_call(call, kRoutine) || !is_valid_vekar_client_handle(client)) return false;
  vekar_name_cmd cmd;
  fill_name_cmd(&cmd, client->ch->ch_name);
  LOGD_AS(kRoutine, "Vekar client is sever connected cmd: ch_name[%s]\n", cmd.ch_name);
  int ret = vekar_ioctl(VEKAR_IOCTL_IS_SERVER_CONNECTED, &cmd);
  if (ret < 0) {
    LOGE_AS(kRoutine, "Vekar client is ch connected: IOCTL command failed, err [%d]\n", ret);
    return false;
  }
  return ret != 0;
}

// Needs no handle and leaves none behind. An existing channel counts as success, so a second call
// with the same name also returns 0.
extern "C" VEKAR_EXPORT int vekar_create_shareable_channel(const char* ch_name) {
  static constexpr char kRoutine[] = "vekar_create_shareable_channel";
  if (ch_name == nullptr || ch_name[0] == '\0' || !name_is_terminated(ch_name)) {
    LOGE_AS(kRoutine, "Invalid channel name\n");
    return -EINVAL;
  }
  heap_block block = heap_block::zeroed(sizeof(vekar_name_cmd));
  if (!block.ok()) {
    LOGE_AS(kRoutine, "Malloc failure\n");
    return -ENOMEM;
  }
  auto* cmd = block.as<vekar_name_cmd>();
  LOGD_AS(kRoutine, "Vekar create shareable channel: ch_name[%s], PID[0x%x]\n", ch_name, thread_id_for_log());
  copy_str(cmd->ch_name, sizeof(cmd->ch_name), ch_name);
  int ret = vekar_ioctl(VEKAR_IOCTL_CREATE_SHAREABLE_CH, cmd);
  // cmd points into this block and can't be used from here on; the messages below print the
  // caller's ch_name instead.
  block.reset();
  if (ret == 0) {
    LOGD_AS(kRoutine, "Vekar create shareable channel done\n");
    return 0;
  }
  if (ret == -EALREADY) {
    LOGE_AS(kRoutine, "Vekar shareable channel[%s] is already created\n", ch_name);
    return 0;
  }
  LOGE_AS(kRoutine, "Vekar create shareable channel failed, ch[%s], ret[%d]\n", ch_name, ret);
  return ret;
}
