// "vekar-emu images": writes an updated image set into the vendor image
// directory of a state directory, as an over-the-air update would, for the
// update scenarios and the demo:
//
//   vekar-emu images [--state DIR] [--version V] [--uefi-apps N] [--macch-version V] [--badly-signed]
//
// --version writes a firmware file "tevo1t.b01" of version V (the sample set
// is version 1) packing N 3rd-party UEFI apps (default 0); --uefi-apps alone
// writes version 2; --macch-version writes the platform's non-UEFI app
// "macch1t.sig" of version V. Without any of them nothing is written. The
// images are signed with the state directory's vendor key (DIR/sp/vendor_key),
// or, with --badly-signed, with a fresh key that is not the vendor's: images
// the SP refuses to load and computes no CMAC for.
#include "images_command.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>

#include "emu/sandbox.h"
#include "image_builder.h"
#include "sample_state.h"
#include "state_dir.h"

namespace vekar_emu {
namespace {

constexpr const char kImageDir[] = "/vendor/firmware_mnt/image/";
// Activation hands the SP one hash segment per image in a shared buffer of
// 11: the firmware's, the five platform apps' and at most five 3rd-party UEFI
// apps' (fewer when activation is also given 3rd-party apps).
constexpr int kMaxUefiApps = 5;
constexpr const char kDefaultUpdateVersion[] = "2";

void usage(FILE* out) {
  fprintf(out,
          "usage: vekar-emu images [--state DIR] [--version V] [--uefi-apps N] [--macch-version V]\n"
          "                        [--badly-signed]\n\n"
          "Writes an updated image set into the state directory's vendor images\n"
          "(DIR/image, /vendor/firmware_mnt/image in the sandbox), signed with the\n"
          "state directory's vendor key (DIR/sp/vendor_key):\n"
          "  --version V        the firmware file tevo1t.b01 of version V (a number; the sample is 1)\n"
          "  --uefi-apps N      3rd-party UEFI apps packed in it (0 to %d, default 0; alone: version %s)\n"
          "  --macch-version V  the platform app macch1t.sig of version V (a number)\n"
          "  --badly-signed     sign them with another key: the SP neither loads them nor computes\n"
          "                     their CMACs\n",
          kMaxUefiApps, kDefaultUpdateVersion);
}

// A usage error: the reason, then the usage.
int bad_usage(const std::string& why) {
  fprintf(stderr, "vekar-emu images: %s\n", why.c_str());
  usage(stderr);
  return 2;
}

// A version: a decimal number of 1 to 9 digits.
bool is_version(const char* text) {
  const size_t n = strlen(text);
  if (n == 0 || n > 9) return false;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

bool write(const std::string& state, const std::string& name, const vekar_test::Bytes& bytes, const char* signature) {
  const std::string path = std::string(kImageDir) + name;
  if (!vekar_test::write_file(path, bytes)) {
    fprintf(stderr, "vekar-emu: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  printf("wrote %s/image/%s (%zu bytes; %s in the sandbox)%s\n", state.c_str(), name.c_str(), bytes.size(),
         path.c_str(), signature);
  return true;
}

}  // namespace

int images_command(int argc, char** argv, const std::string& default_state) {
  std::string state = default_state, version, macch_version;
  int uefi_apps = 0;
  bool uefi_given = false, badly_signed = false;
  for (int i = 0; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--badly-signed") {
      badly_signed = true;
      continue;
    }
    if (arg != "--state" && arg != "--version" && arg != "--macch-version" && arg != "--uefi-apps") {
      return bad_usage("unknown argument '" + arg + "'");
    }
    if (!has_value) return bad_usage(arg + " needs a value");
    const char* value = argv[++i];
    if (arg == "--state") {
      state = value;
    } else if (arg == "--version" || arg == "--macch-version") {
      if (!is_version(value)) return bad_usage(arg + " '" + value + "': a version is a number");
      (arg == "--version" ? version : macch_version) = value;
    } else {
      char* end = nullptr;
      errno = 0;
      const long n = strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || errno != 0 || n < 0) {
        return bad_usage(std::string("--uefi-apps '") + value + "' is not a count");
      }
      if (n > kMaxUefiApps) {
        return bad_usage("--uefi-apps " + std::to_string(n) + ": activation takes at most " +
                         std::to_string(kMaxUefiApps) +
                         " 3rd-party UEFI apps (its shared buffer holds 11 hash segments: the firmware's, the five "
                         "platform apps' and five more)");
      }
      uefi_apps = static_cast<int>(n);
      uefi_given = true;
    }
  }
  if (version.empty() && uefi_given) version = kDefaultUpdateVersion;
  if (version.empty() && macch_version.empty()) return bad_usage("nothing to write: give --version, --uefi-apps or --macch-version");
  const char* signature = badly_signed ? ", badly signed" : "";
  std::string why;
  const vekar::unique_fd dir = open_state_dir(state, &why);
  if (!dir.ok()) {
    fprintf(stderr, "vekar-emu: %s\n", why.c_str());
    return 1;
  }
  char real[PATH_MAX];
  if (realpath(state.c_str(), real) != nullptr) state = real;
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
  // fill_sample_state set the vendor key, if the state directory has one.
  if (!vekar_test::signing_key()) {
    printf("the state directory has no vendor key (made before images were signed): its SP authenticates no "
           "image, and these are written unsigned\n");
  }
  std::optional<vekar_test::ScopedSigningKey> bad;
  if (badly_signed) bad.emplace(vekar_test::random_vendor_key());
  if (!version.empty()) {
    vekar_test::FirmwareOptions fw;
    fw.version = version;
    fw.uefi_apps = uefi_apps;
    if (!write(state, fw.firmware_name + ".b01", vekar_test::build_sample_firmware(fw).bytes, signature)) return 1;
  }
  if (!macch_version.empty()) {
    vekar_test::AppImageOptions macch;
    macch.label = "macch1t-v" + macch_version;
    macch.code_size = 0x5000;
    if (!write(state, "macch1t.sig", vekar_test::build_app_image(macch), signature)) return 1;
  }
  return 0;
}

}  // namespace vekar_emu
