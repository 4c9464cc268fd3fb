// Process-wide objects that live until the process is gone.
//
// A never_destroyed<T> is constructed in place during static initialisation
// and its destructor is never run. Threads the library leaves running (a
// detached notification thread that is still ending, a caller's thread in an
// exchange) may use such an object while the process exits and static
// destructors run; a destroyed condition variable would be undefined
// behaviour there. The object lives in static storage, not on the heap, so a
// library that is unloaded leaks nothing.
#pragma once

#include <new>
#include <utility>

namespace vekar {

template <typename T>
class never_destroyed {
 public:
  template <typename... Args>
  explicit never_destroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  never_destroyed(const never_destroyed&) = delete;
  never_destroyed& operator=(const never_destroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vekar
