// Filling the shared buffer with hash segments and reading the CMACs back.
#define LOG_TAG "iarlib"

#include "iar/shared_buf.h"

#include <errno.h>
#include <string.h>

#include "common/log.h"
#include "iar_db/db_file_writer.h"
#include "common/strings.h"
#include "vekar/vekar_iar.h"
#include "vekar/vekar_iar_db.h"

namespace vekar {

char g_image_names[IAR_MAX_SEGMENTS][IAR_IMAGE_NAME_SIZE] = {};
uint32_t g_num_of_image = 0;

namespace {

// Offset in the data area after the first n segments; the sum stops at the
// first zero size. In 64 bits, so sizes read from the buffer cannot wrap.
uint64_t data_offset_after(const iar_shared_buf* buf, uint32_t n) {
  uint64_t offset = 0;
  for (uint32_t i = 0; i < n && buf->seg_size[i] != 0; ++i) offset += buf->seg_size[i];
  return offset;
}

// Whether n segments ending at seg_end leave room for their n CMACs, with
// the strict bound that the reader applies.
bool cmacs_fit(uint64_t seg_end, uint32_t n) {
  return seg_end + static_cast<uint64_t>(n) * IAR_CMAC_SIZE < IAR_SHARED_DATA_SIZE;
}

}  // namespace

void iar_clear_image_names() { memset(g_image_names, 0, sizeof(g_image_names)); }

int iar_add_seg_to_shared_buf(const char* name, iar_shared_buf* buf, const uint8_t* seg, uint32_t length) {
  static constexpr char kRoutine[] = "iar_add_seg_to_shared_buf";
  const uint32_t n = buf->num_seg;
  LOGD_AS(kRoutine, "===== add seg for image [%s] =====", name);
  if (strlen(name) >= IAR_IMAGE_NAME_SIZE) {
    LOGE_AS(kRoutine, "invalid name");
    return -EINVAL;
  }
  // Every check comes before the first write, and the count read from the
  // buffer is checked before it indexes the tables.
  if (n >= IAR_MAX_SEGMENTS) {
    LOGE_AS(kRoutine, "num_seg == %d, max seg num is: %d", static_cast<int>(n), IAR_MAX_SEGMENTS);
    return -EINVAL;
  }
  const uint64_t offset = data_offset_after(buf, n);
  // The segment must lie inside the data area (which starts at byte 52 of
  // the buffer) together with the CMACs of all n + 1 segments.
  if (length == 0 || !cmacs_fit(offset + length, n + 1)) {
    LOGE_AS(kRoutine, "invalid offset [0x%x] seg_size [0x%x] iar_buf_size [0x%x]", static_cast<unsigned>(offset),
            length, IAR_SHARED_BUF_SIZE);
    return -EINVAL;
  }
  copy_str(g_image_names[n], IAR_IMAGE_NAME_SIZE, name);
  buf->magic = IAR_SHARED_BUF_MAGIC;
  buf->num_seg = n + 1;
  g_num_of_image = n + 1;
  buf->seg_size[n] = length;
  LOGD_AS(kRoutine, "seg_offset [0x%x]", static_cast<unsigned>(offset));
  memcpy(buf->data + offset, seg, length);
  LOGD_AS(kRoutine, "mac_offset [0x%x]", static_cast<unsigned>(offset + length));
  LOGD_AS(kRoutine, "===== end [%s] ====", name);
  return 0;
}

int iar_read_cmac_from_shared_buf(const iar_shared_buf* buf) {
  static constexpr char kRoutine[] = "iar_read_cmac_from_shared_buf";
  const uint32_t n = buf->num_seg;
  LOGD_AS(kRoutine, "===== start ====");
  LOGD_AS(kRoutine, "num_seg [%d]", static_cast<int>(n));
  if (n == 0) {
    LOGE_AS(kRoutine, "num_seg == 0, nothing to do, return");
    return 0;
  }
  if (n > IAR_MAX_SEGMENTS) {
    LOGE_AS(kRoutine, "num_seg == %d, max seg num is: %d", static_cast<int>(n), IAR_MAX_SEGMENTS);
    return -EINVAL;
  }
  if (buf->magic != IAR_SHARED_BUF_MAGIC) return -EINVAL;
  const uint64_t cmac_offset = data_offset_after(buf, n);
  LOGD_AS(kRoutine, "cmac_offset [0x%x]", static_cast<unsigned>(cmac_offset));
  if (!cmacs_fit(cmac_offset, n)) {
    LOGE_AS(kRoutine, "invalid offset [0x%x]", static_cast<unsigned>(cmac_offset));
    return -EINVAL;
  }
  // The CMAC records are made durable together (by the caller's batch when
  // there is one).
  db_write_batch batch(kRoutine);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* cmac = buf->data + cmac_offset + IAR_CMAC_SIZE * i;
    uint32_t words[4];
    memcpy(words, cmac, sizeof(words));
    LOGD_AS(kRoutine, "--seg#[%d] name [%s].\n", static_cast<int>(i), g_image_names[i]);
    for (int w = 0; w < 4; ++w) LOGD_AS(kRoutine, "cmac[%d] = [0x%x].\n", w, words[w]);
    int ret = iar_db_store_image_cmac(g_image_names[i], cmac, IAR_CMAC_SIZE);
    if (ret < 0)
      LOGE_AS(kRoutine, "iar_db_store_image_cmac(%s) Failed. val: [%d]. continue anyway\n", g_image_names[i], ret);
  }
  // Activation commits the CMACs itself, with what follows them.
  if (int ret = batch.commit_own(); ret != 0) return ret < 0 ? ret : -EFAULT;
  LOGD_AS(kRoutine, "===== end ====");
  return 0;
}

}  // namespace vekar
