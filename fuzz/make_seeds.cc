// Writes the seed corpora of the fuzz targets, made with the image builders:
// single- and double-signed app images, bare headers and a small firmware
// file. Usage: make_seeds DIR (creates DIR/elf_segment and DIR/elf_size).
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "image_builder.h"

using vekar_test::Bytes;

namespace {

std::vector<std::pair<std::string, Bytes>> images() {
  std::vector<std::pair<std::string, Bytes>> out;
  vekar_test::AppImageOptions small;
  small.code_size = 0x100;
  small.rodata_size = 0x40;
  small.data_size = 0x40;
  Bytes app = vekar_test::build_app_image(small);
  out.push_back({"app", app});
  out.push_back({"double_signed", vekar_test::wrap_double_signed(app)});
  out.push_back({"double_signed_4ph", vekar_test::wrap_double_signed(app, "outer", 2)});
  vekar_test::ElfSpec bare;
  out.push_back({"bare_header", vekar_test::build_elf(bare)});
  vekar_test::ElfSpec two;
  two.segments.push_back(vekar_test::hash_segment(Bytes(0x20, 1)));
  two.segments.push_back(vekar_test::hash_segment(Bytes(0x10, 2)));
  out.push_back({"two_hash_segments", vekar_test::build_elf(two)});
  vekar_test::FirmwareFileSpec fw;
  fw.firmware = vekar_test::wrap_double_signed(app, "fw");
  for (auto& p : fw.platform_apps) p = app;
  out.push_back({"firmware", vekar_test::build_firmware_file(fw)});
  return out;
}

bool write(const std::string& path, const Bytes& b) {
  if (!vekar_test::write_file(path, b)) {
    fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/elf_segment").c_str(), 0755);
  mkdir((dir + "/elf_size").c_str(), 0755);
  for (const auto& [name, image] : images()) {
    // The segment target's first byte chooses the lookup: one seed per lookup.
    for (uint8_t sel : {0x00, 0x01, 0x02, 0x09, 0x10}) {
      Bytes in{sel};
      in.insert(in.end(), image.begin(), image.end());
      if (!write(dir + "/elf_segment/" + name + "_" + std::to_string(sel), in)) return 1;
    }
    if (!write(dir + "/elf_size/" + name, image)) return 1;
  }
  return 0;
}
