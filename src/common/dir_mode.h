// The mode of every directory the library creates: read, write and search for
// owner and group, nothing for others. Without search nothing inside could be
// reached; with anything for others a daemon running under umask 0 would
// leave the database open to every process.
#pragma once

#include <sys/types.h>

namespace vekar {

inline constexpr mode_t kLibraryDirMode = 0770;

}  // namespace vekar
