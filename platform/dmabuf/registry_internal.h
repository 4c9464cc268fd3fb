// State shared by the host allocator, the VM-sharing library and the registry.
#pragma once

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "vekar_platform/dma_buf.h"

namespace vekar_platform::internal {

struct Failure {
  Fn fn;
  int after;
};

struct Registry {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, DmaBuf> bufs;
  std::vector<Call> calls;
  std::vector<Failure> failures;
  size_t live_allocators = 0;
  size_t live_vm_handles = 0;
};

Registry& registry();

// A call record of `fn` with the heap or VM name it named (may be null).
inline Call make_call(Fn fn, const char* name = nullptr) {
  Call call;
  call.fn = fn;
  if (name != nullptr) call.name = name;
  return call;
}

// Whether this call of `fn` is to fail (consumes the rule). Mu held.
bool take_failure(Registry& r, Fn fn);

}  // namespace vekar_platform::internal
