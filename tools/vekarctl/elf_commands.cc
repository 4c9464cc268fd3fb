// ELF inspection of an SP image file, as the library validates it.
#include <stdio.h>

#include <string>
#include <vector>

#include "command.h"
#include "image_file.h"
#include "vekar.h"

namespace {

using vekarctl::put;

// SP images are at most 1 MiB; a double-signed one wraps one such image.
constexpr size_t kMaxFile = 4u << 20;

// elf FILE
int elf(const std::vector<std::string>& args) {
  if (args.size() != 1) return vekarctl::kUsageError;
  // The label every failure below is reported under, so a message names the file as well as the
  // call that failed.
  const std::string what = "elf " + args[0];
  std::vector<uint8_t> image;
  int rc = vekarctl::read_image_file(args[0], kMaxFile, &image);
  if (rc != 0) return vekarctl::fail(what, "read", rc);
  put("file", args[0]);
  put("size", static_cast<uint32_t>(image.size()));
  // Comes before the other queries, so they run only on an image whose header has passed.
  rc = check_elf_header(image.data(), image.size());
  if (rc != 0) return vekarctl::fail(what, "check_elf_header", rc);
  // The count and the error share one return value: a negative number is the error, and zero or
  // more is the number of program headers.
  const int phnum = get_elf_phnum(image.data(), image.size());
  if (phnum < 0) return vekarctl::fail(what, "get_elf_phnum", phnum);
  uint8_t double_signed = 0;
  rc = is_double_signed_image(image.data(), image.size(), &double_signed);
  if (rc != 0) return vekarctl::fail(what, "is_double_signed_image", rc);
  std::vector<uint8_t> seg(IAR_SEG_BUF_SIZE);
  // seg.size() bounds what may be written to the buffer. A result of zero or less does not end the
  // command: it is shown as size 0, "no hash segment".
  const int seg_size = get_segment_from_elf_ex(image.data(), image.size(), seg.data(), seg.size(), 0, HASH_SEG_FLAGS);
  // Put after the last check that can fail, so a failed run has put no more than file and size.
  put("phnum", phnum);
  put("double_signed", double_signed != 0);
  put("hash_segment_size", seg_size > 0 ? seg_size : 0);
  // Ends in ", " on purpose: one of the two calls below completes the same output line.
  vekarctl::say("%s: valid SP image, %d program headers, %s, ", args[0].c_str(), phnum,
                double_signed ? "double-signed" : "single-signed");
  if (seg_size > 0) {
    vekarctl::say("hash segment of %d bytes\n", seg_size);
  } else {
    vekarctl::say("no hash segment\n");
  }
  return vekarctl::kOk;
}

}  // namespace

namespace vekarctl {

// The closing true marks the command as offline, since it works on a file alone.
std::vector<Command> elf_commands() {
  return {
      {"elf", "FILE",
       "check the SP image FILE as the library does: its ELF header, program headers, whether it is "
       "double-signed and its hash segment",
       "file; size; phnum; double_signed (bool); hash_segment_size (0: none)", elf, true},
  };
}

}  // namespace vekarctl
