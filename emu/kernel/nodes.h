// Recognises descriptors of the emulator's device nodes.
#pragma once

namespace emu {

enum class FdKind { Other, Control, Utils, DmaBuf };

// Classifies an open descriptor by the node it was opened from (DmaBuf: a
// buffer of the platform's DMA-BUF heap allocator).
FdKind classify_fd(int fd);

}  // namespace emu
