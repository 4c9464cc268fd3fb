// The IAR state file: 4 bytes, the state as a signed 32-bit integer in the
// processor's byte order.
#define LOG_TAG "iardb"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "common/log.h"
#include "iar_db/db_file_writer.h"
#include "iar_db/image_names.h"

using namespace vekar;

extern "C" VEKAR_EXPORT int32_t iar_db_get_iar_state(int32_t* state) {
  if (state == nullptr) {
    LOGE("Error: NULL parameter");
    return -EINVAL;
  }
  int fd = open(IAR_STATE_FILE, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    LOGE("failed to open file %s [%d] [%s]", IAR_STATE_FILE, err, strerror(err));
    return -err;
  }
  int result = 0;
  ssize_t n = read(fd, state, sizeof(*state));
  if (n != static_cast<ssize_t>(sizeof(*state))) {
    LOGE("%s: failed to read %zu, bytes read %zu", IAR_STATE_FILE, sizeof(*state),
         n < 0 ? size_t{0} : static_cast<size_t>(n));
    result = -EFAULT;
  }
  if (int ret = close(fd); ret != 0) {
    LOGE("failed to close src file %s", IAR_STATE_FILE);
    return ret;
  }
  return result;
}

extern "C" VEKAR_EXPORT int32_t iar_db_set_iar_state(int32_t state) {
  LOGD("state received from user: %d", state);
  file_replacement file;
  if (int ret = file.examine(IAR_STATE_FILE); ret != 0) {
    LOGE("stat() file [%s] ret [%d] errno [%d] [%s]", IAR_STATE_FILE, -1, -ret, strerror(-ret));
    return ret;
  }
  if (int ret = file.create(); ret != 0) {
    LOGE("failed to open file %s [%d] [%s]", IAR_STATE_FILE, -ret, strerror(-ret));
    return ret;
  }
  ssize_t written = write(file.fd(), &state, sizeof(state));
  bool short_write = written != static_cast<ssize_t>(sizeof(state));
  if (short_write) {
    LOGE("%s: failed to write %zu bytes, bytes written %zu", IAR_STATE_FILE, sizeof(state),
         written < 0 ? size_t{0} : static_cast<size_t>(written));
  } else {
    apply_db_file_attributes(file, __func__);
    if (int ret = sync_db_file(file, __func__); ret != 0) return ret;
  }
  if (int ret = file.close(); ret != 0) {
    LOGE("failed to close src file %s, %d", IAR_STATE_FILE, ret);
    return ret;
  }
  if (short_write) return -EFAULT;
  return publish_db_file(file, __func__);
}
