// Builders of synthetic SP images (see image_builder.h).
#include "image_builder.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace vekar_test {
namespace {

// Sizes of the ELF32 file header and of one program header. Contents start after them: with 6
// segments, at 52 + 6 * 32 = 244 or later.
constexpr uint32_t kEhdrSize = 52;
constexpr uint32_t kPhdrSize = 32;
constexpr size_t kUefiSearchGap = 0x1000;

// The builders report impossible requests by aborting, so their callers have no error result to
// check.
[[noreturn]] void die(const char* what) {
  fprintf(stderr, "image_builder: %s\n", what);
  abort();
}

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Bytes are stored lowest first whatever the host's order. The caller must have sized the buffer
// already.
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t align_up(uint64_t v, uint64_t a) {
  // Alignments of 0 and 1 leave the value alone, which also keeps 0 out of the division below.
  // Other values need not be powers of two: 10 aligned to 4 gives 12.
  if (a <= 1) return v;
  return (v + a - 1) / a * a;
}

size_t round4(size_t v) { return static_cast<size_t>(align_up(v, 4)); }

// Removes 0x7F, the first byte of the ELF magic, so that generated contents cannot look like the
// start of an image to a search for one.
void sanitize(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == 0x7F) p[i] = 0x7E;
  }
}

bool is_hash_segment(const Segment& s) { return s.type == PT_NULL_TYPE && s.flags == HASH_SEGMENT_FLAGS; }

// The size an automatic hash segment gets: its data, one hash per other
// segment with contents (as the program headers give their sizes), and the
// signature trailer.
size_t auto_hash_size(const ElfSpec& desc, size_t self, uint64_t headers_end) {
  size_t hashed = 0;
  for (size_t i = 0; i < desc.segments.size(); ++i) {
    const Segment& s = desc.segments[i];
    if (i == self || is_hash_segment(s)) continue;
    const uint64_t filesz = s.covers_headers ? headers_end : s.filesz_override.value_or(s.data.size());
    if (filesz != 0) ++hashed;
  }
  return desc.segments[self].data.size() + SEGMENT_HASH_SIZE * hashed + SIGNATURE_TRAILER_SIZE;
}

// An automatic hash segment's contents, from the image as laid out: its data
// (the label field), the hash of every other segment with contents in
// program-header order (the bytes its header names, within the file), then
// the vendor signature of all that.
Bytes auto_hash_contents(const ElfSpec& desc, const BuiltElf& built, size_t self) {
  Bytes out = desc.segments[self].data;
  for (size_t i = 0; i < desc.segments.size(); ++i) {
    if (i == self || is_hash_segment(desc.segments[i]) || built.segments[i].filesz == 0) continue;
    const uint64_t begin = std::min<uint64_t>(built.segments[i].offset, built.bytes.size());
    const uint64_t end = std::min<uint64_t>(begin + built.segments[i].filesz, built.bytes.size());
    const Bytes digest = segment_hash(std::span<const uint8_t>(built.bytes).subspan(begin, end - begin));
    out.insert(out.end(), digest.begin(), digest.end());
  }
  sanitize(out.data(), out.size());
  return append_signature(std::move(out));
}

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  // Read as unsigned, so that bytes of 0x80 and above are not sign-extended into the hash.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

Bytes label_field(const std::string& label) {
  Bytes b(32, 0);
  // At most 31 bytes are copied, which keeps the last byte zero. Labels that agree in their first
  // 31 bytes give the same field.
  memcpy(b.data(), label.data(), std::min<size_t>(label.size(), 31));
  sanitize(b.data(), b.size());
  return b;
}

}  // namespace

Bytes filler(size_t size, const std::string& label) {
  Bytes out(size);
  // The label alone seeds the sequence, so the same label gives the same bytes on each run, and a
  // shorter filler is a prefix of a longer one.
  uint64_t x = fnv1a(label);
  for (size_t i = 0; i < size; i += 8) {
    // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The second condition stops within the last word: for a size of 10, the first word gives 8
    // bytes and the second gives 2.
    for (size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<uint8_t>(z >> (8 * k));
  }
  sanitize(out.data(), out.size());
  return out;
}

Segment hash_segment(Bytes data, const std::string& label) {
  Segment s;
  s.type = PT_NULL_TYPE;
  s.flags = HASH_SEGMENT_FLAGS;
  // Empty data asks for generated contents, worked out when the image is built. Given data is kept
  // byte for byte, and the label is then unused.
  if (data.empty()) {
    s.data = label_field(label);
    s.auto_hash = true;
  } else {
    s.data = std::move(data);
  }
  return s;
}

Segment load_segment(size_t file_size, size_t mem_size, uint32_t flags, const std::string& label) {
  Segment s;
  s.type = PT_LOAD_TYPE;
  s.flags = flags;
  s.data = filler(file_size, label);
  // A zero here makes build_elf_with_layout use the file size as the memory size.
  s.memsz = static_cast<uint32_t>(mem_size);
  return s;
}

Segment headers_segment() {
  Segment s;
  s.type = PT_NULL_TYPE;
  s.flags = HEADERS_SEGMENT_FLAGS;
  s.covers_headers = true;
  return s;
}

BuiltElf build_elf_with_layout(const ElfSpec& desc) {
  const size_t n = desc.segments.size();
  const uint64_t headers_end = kEhdrSize + kPhdrSize * n;
  std::vector<Bytes> contents(n);
  std::vector<uint64_t> offsets(n);
  uint64_t cursor = headers_end;
  uint64_t file_end = headers_end;
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = desc.segments[i];
    if (s.covers_headers) {
      offsets[i] = 0;
      continue;
    }
    if (s.auto_hash && !is_hash_segment(s)) die("an automatic hash segment must be of type 0 with flags 0x02000000");
    // An automatic hash segment is laid out at its size and filled in once
    // the rest of the image is in place.
    contents[i] = s.auto_hash ? Bytes(auto_hash_size(desc, i, headers_end), 0) : s.data;
    cursor = align_up(cursor, s.align);
    offsets[i] = cursor;
    cursor += contents[i].size();
    file_end = std::max(file_end, cursor);
  }
  if (file_end > UINT32_MAX) die("image too large");

  BuiltElf out;
  out.bytes.assign(file_end, 0);
  Bytes& b = out.bytes;
  b[0] = 0x7F;
  b[1] = 'E';
  b[2] = 'L';
  b[3] = 'F';
  b[4] = desc.ei_class;
  b[5] = desc.ei_data;
  b[6] = 1;  // EV_CURRENT
  put16(b, 16, desc.e_type);
  put16(b, 18, desc.e_machine);
  put32(b, 20, 1);
  put32(b, 24, desc.e_entry);
  put32(b, 28, desc.phoff_override.value_or(kEhdrSize));
  put32(b, 32, 0);  // no section headers
  put32(b, 36, desc.e_flags);
  put16(b, 40, kEhdrSize);
  put16(b, 42, desc.e_phentsize);
  put16(b, 44, desc.phnum_override.value_or(static_cast<uint16_t>(n)));
  put16(b, 46, 40);
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = desc.segments[i];
    uint32_t filesz = s.covers_headers ? static_cast<uint32_t>(headers_end)
                                       : static_cast<uint32_t>(contents[i].size());
    Placement p{s.offset_override.value_or(static_cast<uint32_t>(offsets[i])), s.filesz_override.value_or(filesz)};
    out.segments.push_back(p);
    uint32_t vaddr = s.vaddr != 0 ? s.vaddr : static_cast<uint32_t>(offsets[i]);
    size_t at = kEhdrSize + kPhdrSize * i;
    put32(b, at + 0, s.type);
    put32(b, at + 4, p.offset);
    put32(b, at + 8, vaddr);
    put32(b, at + 12, s.paddr != 0 ? s.paddr : vaddr);
    put32(b, at + 16, p.filesz);
    put32(b, at + 20, s.memsz != 0 ? s.memsz : p.filesz);
    put32(b, at + 24, s.flags);
    put32(b, at + 28, s.align);
    if (!contents[i].empty()) memcpy(b.data() + offsets[i], contents[i].data(), contents[i].size());
  }
  for (size_t i = 0; i < n; ++i) {
    if (!desc.segments[i].auto_hash) continue;
    const Bytes hashes = auto_hash_contents(desc, out, i);
    memcpy(b.data() + offsets[i], hashes.data(), hashes.size());
  }
  return out;
}

Bytes build_elf(const ElfSpec& desc) { return build_elf_with_layout(desc).bytes; }

Bytes build_app_image(const AppImageOptions& o) {
  ElfSpec desc;
  desc.segments.push_back(headers_segment());
  desc.segments.push_back(hash_segment({}, o.label));
  desc.segments.push_back(load_segment(round4(o.code_size + o.padding), 0, 5, o.label + "/code"));
  desc.segments.push_back(load_segment(round4(o.rodata_size), 0, 4, o.label + "/rodata"));
  // Rounding helps keep the image length a multiple of 4, which the firmware packer insists on. A
  // data size of 0x41 with 0x100 of bss gives 0x44 bytes in the file and 0x144 in memory.
  size_t data = round4(o.data_size);
  desc.segments.push_back(load_segment(data, data + o.bss_size, 6, o.label + "/data"));
  // A segment that ends the image: the stack, memory only.
  Segment stack = load_segment(0, 0x1000, 6, o.label + "/stack");
  desc.segments.push_back(stack);
  return build_elf(desc);
}

Bytes wrap_double_signed(std::span<const uint8_t> inner, const std::string& label, int extra_headers) {
  if (extra_headers < 0 || extra_headers > 2) die("a double-signed image has at most 4 program headers");
  ElfSpec desc;
  for (int i = 0; i < extra_headers; ++i) {
    Segment s;
    s.type = PT_NULL_TYPE;
    s.flags = 0;
    desc.segments.push_back(s);
  }
  // Although it comes before the inner image, this segment holds that image's digest, because its
  // contents are generated in build_elf once the list is complete.
  desc.segments.push_back(hash_segment({}, label));
  Segment in;
  in.type = PT_LOAD_TYPE;
  in.flags = INNER_IMAGE_FLAGS;
  in.data.assign(inner.begin(), inner.end());
  desc.segments.push_back(in);
  return build_elf(desc);
}

BuiltFirmware build_firmware_file_with_layout(const FirmwareFileSpec& desc) {
  BuiltFirmware out;
  auto append = [&out](const Bytes& image, size_t at) {
    if (image.size() % 4 != 0) die("an image packed in a firmware file must have a length that is a multiple of 4");
    // Grows the file with zeros up to the wanted start. The insert below works at the end, so
    // callers must pass a start no lower than the current size.
    if (out.bytes.size() < at) out.bytes.resize(at, 0);
    out.bytes.insert(out.bytes.end(), image.begin(), image.end());
  };
  out.firmware_offset = 0;
  append(desc.firmware, 0);
  for (int i = 0; i < 4; ++i) {
    out.platform_app_offsets[i] = out.bytes.size();
    append(desc.platform_apps[i], out.bytes.size());
  }
  // The first UEFI app starts at least 0x1000 after the start of the fourth platform app. If that
  // app is at 0x9000 and 0x800 long, zeros fill 0x9800 to 0xA000; if it is 0x2400 long, the UEFI
  // app follows directly at 0xB400.
  size_t at = std::max(out.bytes.size(), out.platform_app_offsets[3] + kUefiSearchGap);
  for (const Bytes& app : desc.uefi_apps) {
    out.uefi_app_offsets.push_back(at);
    append(app, at);
    at = out.bytes.size();
  }
  out.bytes.resize(out.bytes.size() + desc.trailing_zeros, 0);
  return out;
}

Bytes build_firmware_file(const FirmwareFileSpec& desc) { return build_firmware_file_with_layout(desc).bytes; }

BuiltFirmware build_sample_firmware(const FirmwareOptions& o) {
  // Takes the fifth and sixth characters, so "tevo1t.b01" gives "1t". A name shorter than 6 gives
  // none, which also keeps substr from throwing.
  std::string chars = o.firmware_name.size() >= 6 ? o.firmware_name.substr(4, 2) : std::string();
  std::string v = "-v" + o.version;
  FirmwareFileSpec desc;
  AppImageOptions fw;
  fw.label = o.firmware_name + v;
  // Inner image of about fw_image_size bytes; the outer headers add a little.
  fw.code_size = o.fw_image_size > 0x8000 ? o.fw_image_size - 0x2000 : 0x6000;
  Bytes inner = build_app_image(fw);
  desc.firmware = wrap_double_signed(inner, o.firmware_name + v + "/outer");
  for (int i = 0; i < 4; ++i) {
    AppImageOptions app;
    app.label = std::string(PLATFORM_UEFI_APPS[i]) + chars + v;
    // The platform apps get different code sizes, from 0x2000 to 0x2C00, so they differ in length
    // as well as in content.
    app.code_size = 0x2000 + 0x400 * i;
    desc.platform_apps[i] = build_app_image(app);
  }
  for (int k = 0; k < o.uefi_apps; ++k) {
    AppImageOptions app;
    app.label = "uefi" + std::to_string(k) + v;
    app.code_size = 0x1800 + 0x200 * k;
    desc.uefi_apps.push_back(build_app_image(app));
  }
  return build_firmware_file_with_layout(desc);
}

std::vector<ImageFile> sample_image_set() {
  std::vector<ImageFile> files;
  files.push_back({"tevo1t.b01", build_sample_firmware().bytes});
  AppImageOptions macch;
  macch.label = "macch1t-v1";
  macch.code_size = 0x5000;
  files.push_back({"macch1t.sig", build_app_image(macch)});
  AppImageOptions app1;
  app1.label = "sampleapp1-v1";
  files.push_back({"sampleapp1.sig", build_app_image(app1)});
  AppImageOptions app2;
  app2.label = "sampleapp2-v1";
  app2.code_size = 0x4000;
  // This is the set's one app file with a double signature; the other two .sig files are
  // single-signed.
  files.push_back({"sampleapp2.sig", wrap_double_signed(build_app_image(app2), "sampleapp2-v1/outer")});
  return files;
}

bool write_file(const std::string& path, std::span<const uint8_t> bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, since retrying it could loop without end. A short
    // write just moves done forward.
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The result of close counts, because some file systems report a failed write there.
  return close(fd) == 0;
}

Bytes read_file(const std::string& path, bool* ok) {
  Bytes out;
  if (ok != nullptr) *ok = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      // Bytes read before the error are dropped. An empty file gives the same empty result, so
      // callers tell the two apart by ok.
      return {};
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  if (ok != nullptr) *ok = true;
  return out;
}

int write_image_set(const std::string& dir, const std::vector<ImageFile>& files) {
  for (const ImageFile& f : files) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += f.name;
    // Stops at the first failure and leaves the files already written. EIO stands in when errno is
    // zero, so a failure cannot come back as 0.
    if (!write_file(path, f.bytes)) return errno != 0 ? -errno : -EIO;
  }
  return 0;
}

}  // namespace vekar_test
