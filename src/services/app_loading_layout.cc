// The IAR name of an app from its file path, and the swap size of an app
// image from its program headers.
#define LOG_TAG "vekarlib"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "common/heap_block.h"
#include "common/log.h"
#include "services/app_loading.h"
#include "services/elf_layout.h"
#include "vekar/vekar_elf.h"

namespace vekar {
namespace {

constexpr uint32_t kPtLoad = 1;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kU32Max = 0xFFFFFFFFu;
constexpr size_t kPhMemszOff = 20;  // p_memsz in a program header

// The room one program header asks for: the larger of its file and memory
// sizes plus 16 bytes per started KiB, in whole pages.
uint64_t aligned_need(uint32_t filesz, uint32_t memsz) {
  // With filesz 4096 and memsz 6144, m is 6144, the extra is 16 * 7 = 112, and 6256 rounds up to
  // 8192. Two zero sizes still give 16 bytes and so one whole page.
  const uint64_t m = std::max(filesz, memsz);
  const uint64_t a = m + 16 * (m / 1024 + 1);
  return (a + kPage - 1) / kPage * kPage;
}

}  // namespace

int get_file_name_from_path(const char* path, char* name) {
  static constexpr char kRoutine[] = "get_file_name_from_path";
  const size_t len = strnlen(path, APP_PATH_SCAN_LEN);
  size_t slash = 0;
  // Scans backwards so that the first hit is the last '/' in the scanned part. It stops before
  // index 0, so slash == 0 can stand for no match, and a path whose only '/' is its first
  // character is refused.
  for (size_t i = len; i > 1; --i) {
    if (path[i - 1] == '/') {
      slash = i - 1;
      break;
    }
  }
  if (slash == 0) return -EINVAL;
  char copy[APP_FILE_NAME_SIZE] = {};
  // The zeroed array and the 19-character limit keep copy terminated. The cut comes before the
  // search for the dot, so a name whose first dot lies beyond 19 characters is refused;
  // "/vendor/abc.mbn" gives "abc".
  strncpy(copy, path + slash + 1, sizeof(copy) - 1);
  char* dot = strrchr(copy, '.');
  if (dot == nullptr || dot == copy || strlen(copy) == 1) return -EINVAL;
  *dot = '\0';
  // Reached only on success, so a refused path leaves name untouched.
  memcpy(name, copy, APP_FILE_NAME_SIZE);
  LOGD_AS(kRoutine, "file_name [%s]", name);
  return 0;
}

int calc_app_swap_size(const uint8_t* image_buf, uint64_t image_size, uint64_t* swap_size) {
  static constexpr char kRoutine[] = "calc_app_swap_size";
  if (check_elf_header(image_buf, image_size) != 0) return -EINVAL;
  uint8_t double_signed = 0;
  if (int ret = is_double_signed_image(image_buf, image_size, &double_signed); ret != 0) {
    LOGE_AS(kRoutine, "checking if double signed failed: [%d]", ret);
    return -EINVAL;
  }
  const uint8_t* elf = image_buf;
  heap_block inner;
  if (double_signed != 0) {
    // The inner image is a segment inside this one and cannot be longer, so image_size bytes hold
    // it. A size beyond size_t leaves inner empty and takes the failure path below.
    if (image_size <= SIZE_MAX) inner = heap_block::zeroed(static_cast<size_t>(image_size));
    if (!inner.ok()) {
      LOGE_AS(kRoutine, "malloc() seg_buf failed");
      return -EINVAL;
    }
    int seg = get_segment_from_elf(image_buf, image_size, inner.get(), image_size, INNER_ELF_SEG_TYPE,
                                   INNER_ELF_SEG_FLAGS);
    // seg is the copied length; checking against it keeps the inner program-header table within
    // the copied bytes.
    if (seg <= 0 || check_elf_header(inner.get(), static_cast<uint64_t>(seg)) != 0) return -EINVAL;
    elf = inner.get();
  } else {
    LOGD_AS(kRoutine, "phnum [%d], app is probably SINGLE-signed", elf_le16(image_buf + ELF_PHNUM_OFF));
  }
  const int phnum = elf_le16(elf + ELF_PHNUM_OFF);
  LOGD_AS(kRoutine, "e_phnum [%d]", phnum);
  // A single-signed image has more than four headers by definition, so this refuses inner images
  // with too few.
  if (phnum < APP_MIN_PHNUM) {
    LOGE_AS(kRoutine, "ELF e_phnum invalid [%d] expecting [%d] segment to load", phnum, APP_MIN_PHNUM);
    return -EINVAL;
  }
  // check_elf_header has made sure the table lies inside the image. The sums
  // are taken in 64 bits so that none of them wraps.
  const uint8_t* ph = elf + elf_le32(elf + ELF_PHOFF_OFF);
  uint64_t sum_filesz = 0, sum_memsz = 0, sum_aligned = 0, sum_non_load = 0;
  for (int i = 0; i < phnum; ++i, ph += ELF32_PHDR_SIZE) {
    const uint32_t filesz = elf_le32(ph + PH_FILESZ_OFF);
    const uint32_t memsz = elf_le32(ph + kPhMemszOff);
    const uint64_t a = aligned_need(filesz, memsz);
    if (elf_le32(ph + PH_TYPE_OFF) == kPtLoad) {
      sum_filesz += filesz;
      sum_memsz += memsz;
      sum_aligned += a;
    } else {
      sum_non_load += a;
    }
  }
  // ph and elf may point into inner, so it is released only after the last header is read.
  inner.reset();
  if (std::max({sum_filesz, sum_memsz, sum_aligned, sum_non_load, sum_aligned + sum_non_load}) > kU32Max) {
    *swap_size = sum_aligned + sum_non_load;  // beyond 32 bits: an app too big
    return 0;
  }
  // The sums are also equal when no header is loadable, as both are then 0.
  if (sum_filesz == sum_memsz) {
    LOGE_AS(kRoutine, "Expecting sum_filesz [0x%05x] < sum_memsz [0x%05x]", static_cast<uint32_t>(sum_filesz),
         static_cast<uint32_t>(sum_memsz));
    return -EINVAL;
  }
  const uint32_t swap = static_cast<uint32_t>(sum_aligned + sum_non_load);
  LOGD_AS(kRoutine, "sum_filesz   [0x%05x]", static_cast<uint32_t>(sum_filesz));
  LOGD_AS(kRoutine, "sum_memsz    [0x%05x]", static_cast<uint32_t>(sum_memsz));
  LOGD_AS(kRoutine, "sum_aligned  [0x%05x]", static_cast<uint32_t>(sum_aligned));
  LOGD_AS(kRoutine, "sum_non_load [0x%05x]", static_cast<uint32_t>(sum_non_load));
  LOGD_AS(kRoutine, "swap_size    [0x%05x]", swap);
  // A total from 0x80000000 to 0xFFFFFFFF is negative as int32_t and is refused, with *swap_size
  // left unwritten.
  if (static_cast<int32_t>(swap) <= 0) return -EINVAL;
  *swap_size = swap;
  return 0;
}

}  // namespace vekar
