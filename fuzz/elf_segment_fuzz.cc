// Fuzz target: ELF header validation and segment copies, double-signed
// unwrapping included. The first input byte chooses the lookup and the room
// given for the segment; the rest is the image.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fuzz_common.h"
#include "vekar/vekar_elf.h"

namespace {

struct Lookup {
  uint32_t type;
  uint32_t flags;
};
constexpr Lookup kLookups[] = {
    {0, 0x02000000},  // hash segment
    {1, 0x08000005},  // inner image
    {1, 5},
    {1, 6},
    {0, 0},
    {0, 0x07000000},
    {4, 4},
    {0xFFFFFFFF, 0xFFFFFFFF},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const uint8_t* elf = data + 1;
  const uint64_t elf_size = size - 1;
  const Lookup l = kLookups[sel & 7];
  // Room: the IAR segment buffer, tiny, or as large as the image; an exactly
  // sized heap block, so that any write beyond it is caught.
  uint64_t room = 8192;
  switch ((sel >> 3) & 3) {
    case 1: room = 1 + (sel >> 5); break;
    case 2: room = elf_size + 1; break;
    case 3: room = elf_size > 64 ? elf_size - 64 : 1; break;
  }
  std::vector<uint8_t> seg(room);

  int hdr = check_elf_header(elf, elf_size);
  int phnum = get_elf_phnum(elf, elf_size);
  if ((hdr == 0) != (phnum >= 0) || phnum > 16) __builtin_trap();
  uint8_t ds = 0xAA;
  int rc = is_double_signed_image(elf, elf_size, &ds);
  if (rc == 0 ? ds > 1 : ds != 0xAA) __builtin_trap();

  int n = get_segment_from_elf(elf, elf_size, seg.data(), room, l.type, l.flags);
  if (n == 0 || (n > 0 && static_cast<uint64_t>(n) > room) || (n > 0 && static_cast<uint64_t>(n) > elf_size)) {
    __builtin_trap();
  }
  int m = get_segment_from_elf_ex(elf, elf_size, seg.data(), room, l.type, l.flags);
  if (m == 0 || (m > 0 && static_cast<uint64_t>(m) > room)) __builtin_trap();
  // A single-signed image is searched directly: the same answer.
  if (hdr == 0 && ds == 0 && m != n) __builtin_trap();
  return 0;
}
