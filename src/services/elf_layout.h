// The ELF32 header and program-header fields that image inspection reads, and
// little-endian loads of them from unaligned image bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vekar {

inline constexpr uint8_t ELF_MAGIC[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr size_t ELF32_EHDR_SIZE = 52;
inline constexpr size_t ELF32_PHDR_SIZE = 32;
inline constexpr unsigned ELF_MAX_PHNUM = 16;
// An image of at most this many program headers is double signed.
inline constexpr unsigned DOUBLE_SIGNED_MAX_PHNUM = 4;

// ELF header fields (byte offsets).
inline constexpr size_t ELF_CLASS_OFF = 4;
inline constexpr size_t ELF_DATA_OFF = 5;
inline constexpr size_t ELF_MACHINE_OFF = 18;
inline constexpr size_t ELF_PHOFF_OFF = 28;
inline constexpr size_t ELF_PHENTSIZE_OFF = 42;
inline constexpr size_t ELF_PHNUM_OFF = 44;
inline constexpr uint8_t ELF_CLASS_32 = 1;
inline constexpr uint8_t ELF_DATA_LE = 1;
inline constexpr uint16_t ELF_MACHINE_ARM = 40;

// Program-header fields (byte offsets in a 32-byte entry).
inline constexpr size_t PH_TYPE_OFF = 0;
inline constexpr size_t PH_OFFSET_OFF = 4;
inline constexpr size_t PH_PADDR_OFF = 12;
inline constexpr size_t PH_FILESZ_OFF = 16;
inline constexpr size_t PH_FLAGS_OFF = 24;

// The loadable segment that holds a double-signed image's inner image.
inline constexpr uint32_t INNER_ELF_SEG_TYPE = 1;

inline uint16_t elf_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t elf_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace vekar
