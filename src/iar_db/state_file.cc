// The IAR state file: 4 bytes, the state as a signed 32-bit integer in the
// processor's byte order.
#define LOG_TAG "iardb"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "common/log.h"
#include <vekar_base/unique_fd.h>
#include "iar_db/db_file_reader.h"
#include "iar_db/db_file_writer.h"
#include "iar_db/image_names.h"
#include "vekar/vekar_iar_db.h"

using namespace vekar;

// The size limit below uses IAR_STATE_FILE_SIZE while the read uses sizeof(*state); this keeps the
// two equal.
static_assert(sizeof(int32_t) == IAR_STATE_FILE_SIZE);

extern "C" VEKAR_EXPORT int32_t iar_db_get_iar_state(int32_t* state) {
  static constexpr char kRoutine[] = "iar_db_get_iar_state";
  if (state == nullptr) {
    LOGE_AS(kRoutine, "Error: NULL parameter");
    return -EINVAL;
  }
  unique_fd fd(open(IAR_STATE_FILE, DB_RECORD_OPEN_FLAGS));
  if (!fd.ok()) {
    int err = errno;
    LOGE_AS(kRoutine, "failed to open file %s [%d] [%s]", IAR_STATE_FILE, err, strerror(err));
    return -err;
  }
  struct stat st;
  // From here failures are kept in result instead of returned, so that every path reaches the
  // close below.
  int result = examine_db_record(fd.get(), IAR_STATE_FILE, &st, kRoutine);
  // st is looked at only after a successful examination. A 5-byte file is refused unread, leaving
  // *state untouched.
  if (result == 0 && static_cast<uint64_t>(st.st_size) > IAR_STATE_FILE_SIZE) {
    result = refuse_record_size(IAR_STATE_FILE, static_cast<uint64_t>(st.st_size), kRoutine);
  }
  // A short file is read all the same: what it holds stays in the area.
  if (result == 0) {
    ssize_t n = read(fd.get(), state, sizeof(*state));
    // A 2-byte file gives n = 2 and -EFAULT with two bytes of *state already overwritten, so
    // callers must not use the value after a failure.
    if (n != static_cast<ssize_t>(sizeof(*state))) {
      LOGE_AS(kRoutine, "%s: failed to read %zu, bytes read %zu", IAR_STATE_FILE, sizeof(*state),
           n < 0 ? size_t{0} : static_cast<size_t>(n));
      result = -EFAULT;
    }
  }
  // release() gives up ownership, so the destructor does not close the descriptor again. A failed
  // close replaces any earlier result.
  if (int ret = close(fd.release()); ret != 0) {
    LOGE_AS(kRoutine, "failed to close src file %s", IAR_STATE_FILE);
    return ret;
  }
  return result;
}

extern "C" VEKAR_EXPORT int32_t iar_db_set_iar_state(int32_t state) {
  static constexpr char kRoutine[] = "iar_db_set_iar_state";
  LOGD_AS(kRoutine, "state received from user: %d", state);
  // Writes the integer's own bytes, the layout iar_db_get_iar_state reads back; the value is not
  // range-checked. The state file belongs to no image, hence the null name.
  return write_db_file({db_file_kind::state_file, kRoutine, IAR_STATE_FILE, nullptr},
                       {.data = reinterpret_cast<const uint8_t*>(&state), .size = sizeof(state)});
}
