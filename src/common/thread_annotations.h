// The thread-safety annotations, shared with the emulator (vekar_base).
#pragma once

#include <vekar_base/thread_annotations.h>
