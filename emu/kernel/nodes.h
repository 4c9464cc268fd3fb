// Recognises descriptors of the emulator's device nodes.
#pragma once

namespace emu {

enum class FdKind { Other, Control, Utils };

// Classifies an open descriptor by the node it was opened from.
FdKind classify_fd(int fd);

}  // namespace emu
