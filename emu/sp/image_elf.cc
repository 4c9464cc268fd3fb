/*
 * Parses an image's ELF headers and hands out views of its segments. The public functions all go
 * through program_headers, which checks that the whole table lies inside the image, so the later
 * header reads stay in bounds. The spans returned point into the caller's bytes and copy nothing.
 * One segment out of range makes elf_segments reject the image, while find_segment looks only at
 * the entries that match.
 */
#include "sp/image_elf.h"

#include <string.h>

namespace emu {
namespace {

constexpr uint32_t kInnerType = 1, kInnerFlags = 0x08000005;
constexpr size_t kEhdrSize = 52, kPhdrSize = 32;
constexpr uint16_t kMaxPhnum = 16;
constexpr uint16_t kDoubleSignedBelow = 5;

// Copies with memcpy because the field may be unaligned; the caller must have checked the bounds.
uint32_t u32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t u16(std::span<const uint8_t> b, size_t at) {
  uint16_t v;
  memcpy(&v, b.data() + at, 2);
  return v;
}

struct Phdrs {
  size_t offset = 0;
  uint16_t count = 0;
};

// The program-header table of a well-formed image.
std::optional<Phdrs> program_headers(std::span<const uint8_t> image) {
  if (image.size() < kEhdrSize) return std::nullopt;
  if (memcmp(image.data(), "\x7F" "ELF", 4) != 0 || image[4] != 1 || image[5] != 1) return std::nullopt;
  if (u16(image, 18) != 40 || u16(image, 42) != kPhdrSize) return std::nullopt;
  const uint16_t phnum = u16(image, 44);
  const uint64_t phoff = u32(image, 28);
  // The sum is 64-bit, so a huge table offset cannot wrap past the check. Three headers at offset
  // 52 need 52 + 96 = 148 bytes.
  if (phnum > kMaxPhnum || phoff + uint64_t{phnum} * kPhdrSize > image.size()) return std::nullopt;
  return Phdrs{static_cast<size_t>(phoff), phnum};
}

struct Header {
  uint32_t type, flags;
  uint64_t offset, filesz;
};

Header header(std::span<const uint8_t> image, const Phdrs& ph, uint16_t i) {
  const size_t at = ph.offset + size_t{i} * kPhdrSize;
  return {u32(image, at), u32(image, at + 24), u32(image, at + 4), u32(image, at + 16)};
}

}  // namespace

std::optional<std::vector<ElfSegment>> elf_segments(std::span<const uint8_t> image) {
  auto ph = program_headers(image);
  if (!ph) return std::nullopt;
  std::vector<ElfSegment> out;
  for (uint16_t i = 0; i < ph->count; ++i) {
    const Header h = header(image, *ph, i);
    // An entry without contents may name any offset, as it is never followed.
    if (h.filesz != 0 && h.offset + h.filesz > image.size()) return std::nullopt;
    ElfSegment seg{h.type, h.flags, {}};
    if (h.filesz != 0) seg.bytes = image.subspan(static_cast<size_t>(h.offset), static_cast<size_t>(h.filesz));
    out.push_back(seg);
  }
  return out;
}

std::optional<std::span<const uint8_t>> find_segment(std::span<const uint8_t> image, uint32_t type, uint32_t flags) {
  auto ph = program_headers(image);
  if (!ph) return std::nullopt;
  std::optional<std::span<const uint8_t>> found;
  for (uint16_t i = 0; i < ph->count; ++i) {
    const Header h = header(image, *ph, i);
    if (h.type != type || h.flags != flags) continue;
    if (h.filesz == 0 || h.offset + h.filesz > image.size()) {
      // A later match that is empty or out of range also drops an earlier good one, so the last
      // match alone decides.
      found.reset();
      continue;
    }
    found = image.subspan(static_cast<size_t>(h.offset), static_cast<size_t>(h.filesz));
  }
  return found;
}

bool is_double_signed(std::span<const uint8_t> image) {
  auto ph = program_headers(image);
  // Four headers count as double signed, five do not; a malformed image gives false.
  return ph && ph->count < kDoubleSignedBelow;
}

std::optional<std::span<const uint8_t>> inner_image(std::span<const uint8_t> image) {
  if (!is_double_signed(image)) return std::nullopt;
  return find_segment(image, kInnerType, kInnerFlags);
}

}  // namespace emu
