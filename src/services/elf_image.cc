// ELF image inspection: header validation and segment copies by program-header
// type and flags, with the unwrapping of double-signed images. The header
// check reports under the channel library's tag, everything else under the
// IAR engine's.
#define LOG_TAG "iarlib"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "common/heap_block.h"
#include "common/log.h"
#include "services/elf_layout.h"
#include "vekar/vekar_elf.h"

namespace vekar {
namespace {

constexpr char kHeaderTag[] = "vekarlib";

// Validates the header; every message under the name of the exported check.
int validate_elf_header(const uint8_t* elf, uint64_t elf_size) {
  static constexpr const char kRoutine[] = "check_elf_header";
  if (elf == nullptr) {
    LOGE_TAG_AS(kHeaderTag, kRoutine, "invalid parameters");
    return -EINVAL;
  }
  if (elf_size < ELF32_EHDR_SIZE) {
    LOGE_TAG_AS(kHeaderTag, kRoutine, "ELF file size [%d] too small", static_cast<int>(elf_size));
    return -EINVAL;
  }
  if (memcmp(elf, ELF_MAGIC, sizeof(ELF_MAGIC)) != 0) {
    LOGE_TAG_AS(kHeaderTag, kRoutine, "ELF magic Invalid");
    return -EINVAL;
  }
  if (elf[ELF_CLASS_OFF] != ELF_CLASS_32) {
    LOGE_TAG_AS(kHeaderTag, kRoutine, "ELF Class [%d] not Class 32", elf[ELF_CLASS_OFF]);
    return -EINVAL;
  }
  if (elf[ELF_DATA_OFF] != ELF_DATA_LE) {
    LOGE_TAG_AS(kHeaderTag, kRoutine, "ELF Data [%d] not Little Endian", elf[ELF_DATA_OFF]);
    return -EINVAL;
  }
  uint16_t machine = elf_le16(elf + ELF_MACHINE_OFF);
  if (machine != ELF_MACHINE_ARM) {
    LOGE_TAG_AS(kHeaderTag, kRoutine, "ELF e_machine [0x%x] not ARM", machine);
    return -EINVAL;
  }
  uint16_t phnum = elf_le16(elf + ELF_PHNUM_OFF);
  if (phnum > ELF_MAX_PHNUM) {
    LOGE_TAG_AS(kHeaderTag, kRoutine, "ELF e_phnum [0x%x] not valid", phnum);
    return -EINVAL;
  }
  uint16_t phentsize = elf_le16(elf + ELF_PHENTSIZE_OFF);
  if (phentsize != ELF32_PHDR_SIZE) {
    LOGE_TAG_AS(kHeaderTag, kRoutine, "ELF e_phentsize invalid [%d] expecting [%d]", phentsize,
                static_cast<int>(ELF32_PHDR_SIZE));
    return -EINVAL;
  }
  int table_size = phentsize * phnum;
  if (elf_size <= static_cast<uint64_t>(table_size)) {
    LOGE_TAG_AS(kHeaderTag, kRoutine, "ELF size [%zu] <= header table tize [%d]", static_cast<size_t>(elf_size),
                table_size);
    return -EINVAL;
  }
  uint32_t phoff = elf_le32(elf + ELF_PHOFF_OFF);
  if (phoff > elf_size - static_cast<uint64_t>(table_size)) {
    LOGE_TAG_AS(kHeaderTag, kRoutine, "ELF e_phoff invalid [%d]", static_cast<int>(phoff));
    return -EINVAL;
  }
  return 0;
}

bool is_double_signed_phnum(const uint8_t* elf) {
  return elf_le16(elf + ELF_PHNUM_OFF) < DOUBLE_SIGNED_MAX_PHNUM + 1;
}

}  // namespace
}  // namespace vekar

using namespace vekar;

extern "C" VEKAR_EXPORT int check_elf_header(const uint8_t* elf, uint64_t elf_size) {
  return validate_elf_header(elf, elf_size);
}

extern "C" VEKAR_EXPORT int get_elf_phnum(const uint8_t* elf, uint64_t elf_size) {
  int rc = validate_elf_header(elf, elf_size);
  if (rc < 0) return rc;
  return elf_le16(elf + ELF_PHNUM_OFF);
}

namespace {

void log_double_signed(bool double_signed) {
  LOGD_AS("is_double_signed_image", "double_signed: %s", double_signed ? "true" : "false");
}

}  // namespace

extern "C" VEKAR_EXPORT int is_double_signed_image(const uint8_t* elf, uint64_t elf_size, uint8_t* double_signed) {
  static constexpr char kRoutine[] = "is_double_signed_image";
  if (double_signed == nullptr) {
    LOGE_AS(kRoutine, "invalid parameters");
    return -EINVAL;
  }
  int rc = validate_elf_header(elf, elf_size);
  if (rc < 0) {
    LOGE_AS(kRoutine, "getting phnum failed: [%d]", rc);
    return rc;
  }
  bool ds = is_double_signed_phnum(elf);
  *double_signed = ds ? 1 : 0;
  log_double_signed(ds);
  return 0;
}

namespace {

constexpr char kGetSegmentRoutine[] = "get_segment_from_elf";

// Where a program header names a segment: its offset and file size.
struct segment_place {
  uint32_t offset;
  uint32_t size;  // 0 when no header matched
};

// The last program header of type and flags (the header check keeps the
// whole table inside the image), each match logged.
segment_place find_segment(const uint8_t* elf, uint32_t p_type, uint32_t p_flags) {
  static constexpr const char* kRoutine = kGetSegmentRoutine;
  const uint32_t phoff = elf_le32(elf + ELF_PHOFF_OFF);
  const uint16_t phnum = elf_le16(elf + ELF_PHNUM_OFF);
  LOGD_AS(kRoutine, "ELF e_phoff [0x%x]", phoff);
  segment_place place = {0, 0};
  for (int i = 0; i < phnum; ++i) {
    const uint8_t* ph = elf + phoff + static_cast<size_t>(i) * ELF32_PHDR_SIZE;
    uint32_t type = elf_le32(ph + PH_TYPE_OFF);
    uint32_t flags = elf_le32(ph + PH_FLAGS_OFF);
    if (type != p_type || flags != p_flags) continue;
    uint32_t offset = elf_le32(ph + PH_OFFSET_OFF);
    uint32_t filesz = elf_le32(ph + PH_FILESZ_OFF);
    LOGD_AS(kRoutine, "ph#[%d] p_type [0x%x] p_flags [0x%08x] p_offset [0x%x] p_filesz [0x%x] p_paddr [0x%x]", i, type,
            flags, offset, filesz, elf_le32(ph + PH_PADDR_OFF));
    place = {offset, filesz};
  }
  LOGD_AS(kRoutine, "ph_offset [0x%x]", place.offset);
  LOGD_AS(kRoutine, "ph_size [0x%x]", place.size);
  return place;
}

// Whether the segment was found, fits the caller's buffer, lies inside the
// image and has a size the result can carry; the refusal logged.
bool segment_usable(const segment_place& place, uint64_t elf_size, uint64_t seg_size, uint32_t p_type,
                    uint32_t p_flags) {
  static constexpr const char* kRoutine = kGetSegmentRoutine;
  if (place.size == 0) {
    LOGD_AS(kRoutine, "No ph found for type [0x%x] flag [0x%x]", p_type, p_flags);
    return false;
  }
  if (place.size > seg_size) {
    LOGD_AS(kRoutine, "seg_size [0x%x] < ph_size [0x%x]", static_cast<unsigned>(seg_size), place.size);
    return false;
  }
  if (place.offset >= elf_size) {
    LOGD_AS(kRoutine, "ph_offset [0x%x] >= elf_size [0x%x]", place.offset, static_cast<unsigned>(elf_size));
    return false;
  }
  // The segment must end inside the image too; its size must fit the result.
  if (place.size > elf_size - place.offset) {
    LOGD_AS(kRoutine, "segment end [0x%llx] > elf_size [0x%llx]",
            static_cast<unsigned long long>(static_cast<uint64_t>(place.offset) + place.size),
            static_cast<unsigned long long>(elf_size));
    return false;
  }
  if (place.size > static_cast<uint32_t>(INT_MAX)) {
    LOGD_AS(kRoutine, "ph_size [0x%x] too large", place.size);
    return false;
  }
  return true;
}

}  // namespace

extern "C" VEKAR_EXPORT int get_segment_from_elf(const uint8_t* elf, uint64_t elf_size, uint8_t* seg,
                                                 uint64_t seg_size, uint32_t p_type, uint32_t p_flags) {
  static constexpr const char* kRoutine = kGetSegmentRoutine;
  if (seg == nullptr) {
    LOGE_AS(kRoutine, "invalid parameters");
    return -EINVAL;
  }
  int rc = validate_elf_header(elf, elf_size);
  if (rc < 0) return rc;
  const segment_place place = find_segment(elf, p_type, p_flags);
  if (!segment_usable(place, elf_size, seg_size, p_type, p_flags)) return -EINVAL;
  memcpy(seg, elf + place.offset, place.size);
  return static_cast<int>(place.size);
}

namespace {

constexpr char kGetSegmentExRoutine[] = "get_segment_from_elf_ex";

// get_segment_from_elf with the failure logged as the unwrapping call's.
int copy_segment(const uint8_t* elf, uint64_t elf_size, uint8_t* seg, uint64_t seg_size, uint32_t p_type,
                 uint32_t p_flags) {
  int rc = get_segment_from_elf(elf, elf_size, seg, seg_size, p_type, p_flags);
  if (rc < 0) {
    LOGE_AS(kGetSegmentExRoutine, "getting segment [0x%x], flags [0x%x] from elf failed: [%d]", p_type, p_flags, rc);
  }
  return rc;
}

// The segment of a double-signed image, taken from its inner image.
int copy_inner_segment(const uint8_t* elf, uint64_t elf_size, uint8_t* seg, uint64_t seg_size, uint32_t p_type,
                       uint32_t p_flags) {
  heap_block inner_elf_buf;
  if (elf_size <= SIZE_MAX) inner_elf_buf = heap_block::zeroed(static_cast<size_t>(elf_size));
  if (!inner_elf_buf.ok()) {
    LOGE_AS(kGetSegmentExRoutine, "malloc() inner_elf_buf failed");
    return -ENOMEM;
  }
  int rc = copy_segment(elf, elf_size, inner_elf_buf.get(), elf_size, INNER_ELF_SEG_TYPE, INNER_ELF_SEG_FLAGS);
  if (rc < 0) return rc;
  // The inner image is searched within its own length, so that a segment
  // placed beyond it is refused rather than read from the rest of the buffer.
  return copy_segment(inner_elf_buf.get(), static_cast<uint64_t>(rc), seg, seg_size, p_type, p_flags);
}

}  // namespace

extern "C" VEKAR_EXPORT int get_segment_from_elf_ex(const uint8_t* elf, uint64_t elf_size, uint8_t* seg,
                                                    uint64_t seg_size, uint32_t p_type, uint32_t p_flags) {
  static constexpr const char* kRoutine = kGetSegmentExRoutine;
  if (elf == nullptr || seg == nullptr) {
    LOGE_AS(kRoutine, "invalid parameters");
    return -EINVAL;
  }
  int rc = validate_elf_header(elf, elf_size);
  if (rc < 0) return rc;
  bool double_signed = is_double_signed_phnum(elf);
  log_double_signed(double_signed);
  rc = double_signed ? copy_inner_segment(elf, elf_size, seg, seg_size, p_type, p_flags)
                     : copy_segment(elf, elf_size, seg, seg_size, p_type, p_flags);
  if (rc < 0) return rc;
  LOGD_AS(kRoutine, "size of segment: [0x%x]", static_cast<unsigned>(rc));
  return rc;
}
