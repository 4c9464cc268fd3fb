// The platform maker's SP apps by their base names, and the image names they
// are filed under: the base name followed by the two firmware characters
// (e.g. "nvm" + '1' + 't' = "nvm1t"). The 3rd-party apps packed in the
// firmware file are "uefi" followed by one digit.
#pragma once

#include <stddef.h>
#include <stdio.h>

namespace vekar {

// The four apps packed in the firmware file, in the order of the file and of
// the SP's published CMACs.
inline constexpr const char* kPackedGexApps[4] = {"nvm", "asym", "crypt", "keym"};
// The app with an image file of its own.
inline constexpr const char kNonUefiGexApp[] = "macch";
// The 3rd-party UEFI apps whose CMACs the SP publishes and the utility
// device's table carries.
inline constexpr const char* kPublishedUefiApps[3] = {"uefi0", "uefi1", "uefi2"};

// Longest image name formed here ("crypt" or "macch" + 2) with its terminator.
inline constexpr size_t kAppImageNameSize = 8;

// base + c4 + c5 into out (kAppImageNameSize bytes).
inline void app_image_name(char (&out)[kAppImageNameSize], const char* base, char c4, char c5) {
  snprintf(out, sizeof(out), "%s%c%c", base, c4, c5);
}

}  // namespace vekar
