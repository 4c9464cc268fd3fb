// "vekar-emu images": writes an updated image set into the vendor image
// directory of a state directory, as an over-the-air update would, for the
// update scenarios and the demo:
//
//   vekar-emu images [--state DIR] [--version V] [--uefi-apps N] [--macch-version V]
//
// --version writes a firmware file "tevo1t.b01" of version V (the sample set
// is version 1) packing N 3rd-party UEFI apps (default 0); --macch-version
// writes the platform's non-UEFI app "macch1t.sig" of version V. Without
// either nothing is written.
#include "images_command.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "emu/sandbox.h"
#include "image_builder.h"
#include "sample_state.h"

namespace vekar_emu {
namespace {

constexpr const char kImageDir[] = "/vendor/firmware_mnt/image/";
constexpr int kMaxUefiApps = 9;  // named uefi0 to uefi9 at most

void usage(FILE* out) {
  fprintf(out,
          "usage: vekar-emu images [--state DIR] [--version V] [--uefi-apps N] [--macch-version V]\n\n"
          "Writes an updated image set into the state directory's vendor images:\n"
          "  --version V        the firmware file tevo1t.b01 of version V (the sample is 1)\n"
          "  --uefi-apps N      3rd-party UEFI apps packed in it (0 to %d, default 0)\n"
          "  --macch-version V  the platform app macch1t.sig of version V\n",
          kMaxUefiApps);
}

bool write(const std::string& name, const vekar_test::Bytes& bytes) {
  const std::string path = std::string(kImageDir) + name;
  if (!vekar_test::write_file(path, bytes)) {
    fprintf(stderr, "vekar-emu: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  printf("wrote %s (%zu bytes)\n", path.c_str(), bytes.size());
  return true;
}

}  // namespace

int images_command(int argc, char** argv, const std::string& default_state) {
  std::string state = default_state, version, macch_version;
  int uefi_apps = 0;
  for (int i = 0; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (strcmp(argv[i], "--state") == 0 && has_value) {
      state = argv[++i];
    } else if (strcmp(argv[i], "--version") == 0 && has_value) {
      version = argv[++i];
    } else if (strcmp(argv[i], "--macch-version") == 0 && has_value) {
      macch_version = argv[++i];
    } else if (strcmp(argv[i], "--uefi-apps") == 0 && has_value) {
      char* end = nullptr;
      const long n = strtol(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || n < 0 || n > kMaxUefiApps) {
        usage(stderr);
        return 2;
      }
      uefi_apps = static_cast<int>(n);
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (version.empty() && macch_version.empty()) {
    usage(stderr);
    return 2;
  }
  emu::sandbox::Options options;
  options.state_dir = state;
  if (int rc = emu::sandbox::enter(options); rc != 0) {
    fprintf(stderr, "vekar-emu: cannot enter the sandbox: %s\n", strerror(-rc));
    return 1;
  }
  // A fresh state directory gets the sample set first.
  if (int rc = fill_sample_state(); rc != 0) {
    fprintf(stderr, "vekar-emu: cannot fill the sample state: %s\n", strerror(-rc));
    return 1;
  }
  if (!version.empty()) {
    vekar_test::FirmwareOptions fw;
    fw.version = version;
    fw.uefi_apps = uefi_apps;
    if (!write(fw.firmware_name + ".b01", vekar_test::build_sample_firmware(fw).bytes)) return 1;
  }
  if (!macch_version.empty()) {
    vekar_test::AppImageOptions macch;
    macch.label = "macch1t-v" + macch_version;
    macch.code_size = 0x5000;
    if (!write("macch1t.sig", vekar_test::build_app_image(macch))) return 1;
  }
  return 0;
}

}  // namespace vekar_emu
