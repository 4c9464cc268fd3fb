// The DMA buffer shared with the SP's IAR service: its layout, the table of
// the image names its segments belong to, and the routines that fill it with
// hash segments and read the CMACs the SP writes back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vekar/vekar_iar.h"

namespace vekar {

inline constexpr uint32_t IAR_SHARED_BUF_MAGIC = 0x49415200;
inline constexpr size_t IAR_CMAC_SIZE = 16;
inline constexpr size_t IAR_IMAGE_NAME_SIZE = 32;
inline constexpr size_t IAR_SHARED_BUF_HEADER_SIZE = 8 + 4 * IAR_MAX_SEGMENTS;
inline constexpr size_t IAR_SHARED_DATA_SIZE = IAR_SHARED_BUF_SIZE - IAR_SHARED_BUF_HEADER_SIZE;

// The buffer as the SP sees it, little-endian. The data area holds the
// segments back to back in the order of adding, then one 16-byte CMAC per
// segment, in segment order, written by the SP.
struct iar_shared_buf {
  uint32_t magic;
  uint32_t num_seg;
  uint32_t seg_size[IAR_MAX_SEGMENTS];
  uint8_t data[IAR_SHARED_DATA_SIZE];
};
static_assert(sizeof(iar_shared_buf) == IAR_SHARED_BUF_SIZE);
static_assert(offsetof(iar_shared_buf, magic) == 0);
static_assert(offsetof(iar_shared_buf, num_seg) == 4);
static_assert(offsetof(iar_shared_buf, seg_size) == 8);
static_assert(offsetof(iar_shared_buf, data) == 52);
static_assert(IAR_SHARED_DATA_SIZE == 90060);

// Entry i names the image of segment i of the buffer being filled; the SP
// sees sizes and data only. Process-wide and unsynchronised: one buffer is
// filled at a time in a process.
extern char g_image_names[IAR_MAX_SEGMENTS][IAR_IMAGE_NAME_SIZE];
// The segment count after the last add.
extern uint32_t g_num_of_image;

// Clears every entry of g_image_names.
void iar_clear_image_names();

// Appends a hash segment under the image name. 0; -EINVAL for a name of 32
// characters or more, a full buffer (11 segments), an empty segment, or one
// that leaves no room in the data area for the CMACs of all segments; a
// refused segment leaves the buffer, g_image_names and g_num_of_image as
// they were.
int iar_add_seg_to_shared_buf(const char* name, iar_shared_buf* buf, const uint8_t* seg, uint32_t length);

// Stores the CMAC of every segment under its image name. 0 (also when single
// stores fail, and for an empty buffer); -EINVAL for more than 11 segments, a
// wrong magic or CMACs that would lie outside the data area.
int iar_read_cmac_from_shared_buf(const iar_shared_buf* buf);

}  // namespace vekar
