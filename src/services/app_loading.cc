// App loading: the image goes into a DMA buffer sized for the image and its
// swap area, the buffer is locked to "sp_kernel" and the load request is sent
// as a modified command; the IAR hooks run before and after the exchange.
//
// Nothing outlives the call but the driver's lock on the app buffer, which
// stays after a success, an SP error code, and an interrupted or timed-out
// exchange (the SP may still be using the buffer); the library never unlocks
// it later.
#define LOG_TAG "vekarlib"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vekar_base/unique_fd.h>

#include <atomic>

#include "common/channel_names.h"
#include "common/heap_block.h"
#include "common/log.h"
#include "common/strings.h"
#include "services/app_loading.h"
#include "services/dma_buffer_owner.h"
#include "services/server_wait.h"
#include "transport/channels.h"
#include "transport/driver.h"
#include "transport/messaging.h"
#include "transport/modified_messages.h"
#include "vekar/vekar_app_load.h"
#include "vekar/vekar_dma.h"
#include "vekar/vekar_transport.h"

static_assert(sizeof(vekar_load_app_cmd) == 52);
static_assert(offsetof(vekar_load_app_cmd, cmd_id) == 0);
static_assert(offsetof(vekar_load_app_cmd, image_size) == 4);
static_assert(offsetof(vekar_load_app_cmd, app_buf) == 8);
static_assert(offsetof(vekar_load_app_cmd, ch_name) == 16);
static_assert(offsetof(vekar_load_app_cmd, app_buf_size) == 32);
static_assert(offsetof(vekar_load_app_cmd, cmac) == 36);
static_assert(sizeof(vekar_load_app_resp) == 20);
static_assert(offsetof(vekar_load_app_resp, error_code) == 0);
static_assert(offsetof(vekar_load_app_resp, cmac) == 4);

namespace vekar {
namespace {

constexpr int kVersionMajor = 4;
constexpr int kVersionMinor = 0;
constexpr uint32_t kLockCmd = VEKAR_IOCTL_LOCK_DMA_BUF;
constexpr uint32_t kUnlockCmd = VEKAR_IOCTL_UNLOCK_DMA_BUF;
static_assert(kLockCmd == 0x402853F1 && kUnlockCmd == 0x402853F2);

std::atomic<bool> g_version_logged{false};

void log_version_once(const char* routine) {
  if (!g_version_logged.exchange(true)) LOGD_AS(routine, "Version %d.%d.\n", kVersionMajor, kVersionMinor);
}

void unlock_app_buffer(const dma_buffer& buf) {
  vekar_manage_dma_buffer_lock(kSpKernelChName, buf.fd(), kUnlockCmd);
}

// Waits for the SP kernel to serve the channel. 0 or -ENODEV.
int wait_for_sp_kernel(const vekar_client* client) {
  static constexpr char kRoutine[] = "vekar_load_app_from_buffer";
  switch (wait_for_server(client, kRoutine, kSpKernelChName).outcome) {
    case server_wait_outcome::connected:
      return 0;
    case server_wait_outcome::handle_invalid:
      return -ENODEV;
    case server_wait_outcome::timed_out:
      break;
  }
  LOGE_AS(kRoutine, "Timeout for server connection.\n");
  return -ENODEV;
}

// Registers the "sp_kernel" client, waits for its server and locks the
// buffer to the channel. 0 with *out set, or the failure (then nothing is
// left registered).
int connect_and_lock(const dma_buffer& buf, vekar_client** out) {
  vekar_client_info info = {kSpKernelChName, nullptr};
  vekar_client* client = vekar_register_client(&info);
  if (client == nullptr) {
    LOGE_AS("vekar_load_app_from_buffer", "vekar_register_client() failed.\n");
    return -EFAULT;
  }
  int ret = wait_for_sp_kernel(client);
  if (ret == 0) {
    ret = vekar_manage_dma_buffer_lock(kSpKernelChName, buf.fd(), kLockCmd);
    if (ret < 0) {
      LOGE_AS("vekar_load_app_from_buffer", "vekar_lock_ion_buffer() err [%d].\n", ret);
    } else {
      ret = 0;
    }
  }
  if (ret != 0) {
    vekar_unregister_client(client);
    return ret;
  }
  *out = client;
  return 0;
}

// What the exchange's result leaves: the load's result and whether the
// buffer must be unlocked. Runs the post-load hook on a full reply.
struct Outcome {
  int result;
  bool unlock;
};

Outcome judge_exchange(int ret, const char* ch_name, const char* file_name, const vekar_load_app_cmd& req,
                       const vekar_load_app_resp& resp) {
  const char* routine = "vekar_load_app_from_buffer";
  if (ret == -EINTR || ret == -ETIMEDOUT) {
    LOGE_AS(routine, "Load App [%s] failed with timeout\abort - DON'T FREE THE BUFFER\n", ch_name);
    return {ret, false};
  }
  if (ret < 0) {
    LOGE_AS(routine, "Load App [%s] failed, ret [%d]. memory will be released\n", ch_name, ret);
    return {ret, true};
  }
  if (ret != static_cast<int>(sizeof(vekar_load_app_resp))) {
    LOGE_AS(routine, "kiv response size [%d] does not match expected [%zu], no cmac", ret,
            sizeof(vekar_load_app_resp));
    return {ret, true};
  }
  int hook = iar_handle_post_app_load(file_name, req.cmac, resp.cmac, resp.error_code);
  LOGD_AS(routine, "IAR handle post-app load: %d", hook);
  if (hook < 0) {
    LOGE_AS(routine, "IAR handle post-app load failed: %d", hook);
    return {hook, true};
  }
  LOGD_AS(routine, "Load App resp->error_code: [%d].\n", resp.error_code);
  if (resp.error_code != 0) {
    LOGE_AS(routine, "Load App error_code from SP [%d].\n", resp.error_code);
    return {resp.error_code, false};
  }
  LOGD_AS(routine, "Load App [%s] completed ok.\n", ch_name);
  return {0, false};
}

// The request's own checks: parameters, the channel name's length, an app
// already loaded and the image size. 0, or the refusal after its message.
int check_load_request(const char* ch_name, const char* file_name, const uint8_t* image_buf, uint64_t image_size) {
  static constexpr char kRoutine[] = "vekar_load_app_from_buffer";
  if (ch_name == nullptr || file_name == nullptr || image_buf == nullptr || image_size == 0) {
    LOGE_AS(kRoutine, "invalid parameters.\n");
    return -EINVAL;
  }
  if (strnlen(ch_name, VEKAR_CH_NAME_SIZE) >= VEKAR_CH_NAME_SIZE) {
    LOGE_AS(kRoutine, "ch_name [%s] too long.\n", ch_name);
    return -EINVAL;
  }
  if (vekar_is_app_loaded(ch_name)) {
    LOGE_AS(kRoutine, "Load App [%s] is ALREADY LOADED\n", ch_name);
    return -ENOEXEC;
  }
  if (image_size > VEKAR_MAX_APP_IMAGE_SIZE) {
    LOGE_AS(kRoutine, "image_size [%zu] > %d KB.\n", image_size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(image_size),
            static_cast<int>(VEKAR_MAX_APP_IMAGE_SIZE));
    return -EINVAL;
  }
  return 0;
}

// The app buffer's size for the image and its swap area: 0 with *buf_size
// set, -EINVAL for an image whose swap size cannot be taken, -ENOMEM for one
// too big.
int app_buffer_size(const uint8_t* image_buf, uint64_t image_size, uint32_t* buf_size) {
  static constexpr char kRoutine[] = "vekar_load_app_from_buffer";
  uint64_t swap_size = 0;
  if (calc_app_swap_size(image_buf, image_size, &swap_size) != 0) {
    LOGE_AS(kRoutine, "calc_app_swap_size() failed, ret [%d]\n", 0);
    return -EINVAL;
  }
  if (swap_size > VEKAR_MAX_APP_SWAP_SIZE) {
    LOGE_AS(kRoutine, "App too big, swap size [0x%08x]\n",
            swap_size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(swap_size));
    return -ENOMEM;
  }
  *buf_size = app_buf_size_for(static_cast<uint32_t>(image_size), static_cast<uint32_t>(swap_size));
  LOGD_AS(kRoutine, "app_buf_size [0x%05x] after round up by [%d]", *buf_size, static_cast<int>(VEKAR_APP_BUF_ALIGN));
  return 0;
}

// The image into the start of the buffer, the rest zeroed (one pass over the
// memory instead of two), inside a CPU-access bracket.
void copy_image(const dma_buffer& buf, const uint8_t* image_buf, uint32_t image_size, const char* ch_name) {
  static constexpr char kRoutine[] = "vekar_load_app_from_buffer";
  memset(buf.data() + image_size, 0, buf.size() - image_size);
  LOGD_AS(kRoutine, "app buf successfully created for [%s].\n", ch_name);
  vekar_sync_start(buf.fd());  // the results of the sync pair are not looked at
  memcpy(buf.data(), image_buf, image_size);
  vekar_sync_end(buf.fd());
}

void fill_load_request(vekar_load_app_cmd* req, const dma_buffer& buf, uint32_t image_size, const char* ch_name) {
  req->cmd_id = VEKAR_CMD_LOAD_APP;
  req->image_size = image_size;
  req->app_buf = reinterpret_cast<uintptr_t>(buf.data());
  copy_str(req->ch_name, sizeof(req->ch_name), ch_name);
  req->app_buf_size = buf.size();
}

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace
}  // namespace vekar

using namespace vekar;

extern "C" VEKAR_EXPORT int vekar_load_app_from_buffer(const char* ch_name, const char* file_name,
                                                       const uint8_t* image_buf, uint64_t image_size) {
  static constexpr char kRoutine[] = "vekar_load_app_from_buffer";
  LOGD_AS(kRoutine, "load app from buffer: [%s]\n", or_empty(file_name));
  log_version_once(kRoutine);
  if (int ret = check_load_request(ch_name, file_name, image_buf, image_size); ret != 0) return ret;
  heap_block req_block = heap_block::zeroed(sizeof(vekar_load_app_cmd));
  heap_block resp_block = heap_block::zeroed(sizeof(vekar_load_app_resp));
  if (!req_block.ok() || !resp_block.ok()) {
    LOGE_AS(kRoutine, "malloc failure.\n");
    return -ENOMEM;
  }
  auto* req = req_block.as<vekar_load_app_cmd>();
  auto* resp = resp_block.as<vekar_load_app_resp>();
  uint32_t buf_size = 0;
  if (int ret = app_buffer_size(image_buf, image_size, &buf_size); ret != 0) return ret;
  dma_buffer buf = dma_buffer::allocate(buf_size);
  if (!buf.ok()) {
    LOGE_AS(kRoutine, "ion malloc failure.\n");
    return -ENOMEM;
  }
  const uint32_t image_size32 = static_cast<uint32_t>(image_size);
  copy_image(buf, image_buf, image_size32, ch_name);
  fill_load_request(req, buf, image_size32, ch_name);

  int ret = iar_handle_pre_app_load(file_name, buf.data(), image_size, req->cmac);
  LOGD_AS(kRoutine, "IAR handle pre-app load: %d", ret);
  if (ret < 0) {
    LOGE_AS(kRoutine, "IAR handle pre-app load failed: %d", ret);
    return ret;
  }
  vekar_client* client = nullptr;
  ret = connect_and_lock(buf, &client);
  if (ret != 0) return ret;
  vekar_dma_info_table table = {{{buf.fd(), static_cast<uint32_t>(offsetof(vekar_load_app_cmd, app_buf))},
                                 {-1, 0},
                                 {-1, 0},
                                 {-1, 0}}};
  // A late reply on "sp_kernel" (of a load that timed out) is discarded
  // first, so the reply judged is this load's own.
  ret = channel_exchange(client->ch->ch_name, req, sizeof(vekar_load_app_cmd), &table, resp,
                         sizeof(vekar_load_app_resp), VEKAR_LOAD_APP_TIMEOUT_MS, owed_replies::discard_first);
  LOGD_AS(kRoutine, "Load App [%s] ret [%d]\n", ch_name, ret);
  const Outcome outcome = judge_exchange(ret, ch_name, file_name, *req, *resp);
  if (outcome.unlock) unlock_app_buffer(buf);
  buf.reset();  // released before the client goes, as the release's message shows
  vekar_unregister_client(client);
  if (outcome.result == 0 && !outcome.unlock) vekar_set_app_load_status(ch_name);
  return outcome.result;
}

namespace {

constexpr char kLoadAppRoutine[] = "vekar_load_app";

// The image file must be a regular file of at most 1 MiB: 0 with its size,
// or -EINVAL after the refusal's message.
int check_image_file(const char* file_path, size_t* file_size) {
  static constexpr const char* kRoutine = kLoadAppRoutine;
  struct stat st;
  if (stat(file_path, &st) != 0) {
    LOGE_AS(kRoutine, "file [%s] not exist.\n", file_path);
    return -EINVAL;
  }
  LOGD_AS(kRoutine, "file [%s] size [%d] st_nlink #%d.\n", file_path, static_cast<int>(st.st_size),
          static_cast<int>(st.st_nlink));
  if (S_ISDIR(st.st_mode)) {
    LOGE_AS(kRoutine, "path [%s] is a directory, expecting a regular file.\n", file_path);
    return -EINVAL;
  }
  if (!S_ISREG(st.st_mode)) {
    LOGE_AS(kRoutine, "file path [%s] is NOT a regular file.\n", file_path);
    return -EINVAL;
  }
  if (st.st_size > static_cast<off_t>(VEKAR_MAX_APP_IMAGE_SIZE)) {
    LOGE_AS(kRoutine, "file_size [%d] > %d KB.\n", static_cast<int>(st.st_size),
            static_cast<int>(VEKAR_MAX_APP_IMAGE_SIZE));
    return -EINVAL;
  }
  *file_size = static_cast<size_t>(st.st_size);
  return 0;
}

// Reads the file into `image` (file_size bytes, zeroed): 0, or the failure
// after its message. A short read is not an error: the rest stays zero.
int read_image_file(const char* file_path, heap_block& image, size_t file_size) {
  static constexpr const char* kRoutine = kLoadAppRoutine;
  image = heap_block::zeroed(file_size);
  if (!image.ok()) {
    LOGE_AS(kRoutine, "malloc failure.\n");
    return -ENOMEM;
  }
  unique_fd fd(open(file_path, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    LOGE_AS(kRoutine, "Open image file failure.\n");
    return -ENODEV;
  }
  ssize_t got = read(fd.get(), image.get(), file_size);
  const int read_errno = errno;
  LOGD_AS(kRoutine, "file [%s] read size [%d].\n", file_path, static_cast<int>(got));
  fd.reset();
  if (got < 0) {
    LOGE_AS(kRoutine, "read() file [%s] failed, ret [%d] errno [%d].\n", file_path, static_cast<int>(got),
            read_errno);
    return -read_errno;
  }
  return 0;
}

}  // namespace

extern "C" VEKAR_EXPORT int vekar_load_app(const char* ch_name, const char* file_path) {
  static constexpr const char* kRoutine = kLoadAppRoutine;
  log_version_once(kRoutine);
  if (ch_name == nullptr || file_path == nullptr) {
    LOGE_AS(kRoutine, "invalid parameters.\n");
    return -EINVAL;
  }
  size_t file_size = 0;
  if (int ret = check_image_file(file_path, &file_size); ret != 0) return ret;
  heap_block image;
  if (int ret = read_image_file(file_path, image, file_size); ret != 0) return ret;
  char file_name[APP_FILE_NAME_SIZE] = {};
  if (get_file_name_from_path(file_path, file_name) != 0) {
    LOGE_AS(kRoutine, "Failed to parse app name from file path.\n");
    return -EINVAL;
  }
  int ret = vekar_load_app_from_buffer(ch_name, file_name, image.get(), file_size);
  if (ret < 0) LOGE_AS(kRoutine, "Failed to load app %s, ret: %d.", file_name, ret);
  return ret;
}
