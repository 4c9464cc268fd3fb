// Atomic access to a plain exported variable: the library's exported words
// (a pointer, a count, a flag) are read and written by several threads, but
// their type is fixed by the C header, so they cannot be std::atomic. This
// wraps a reference to one with the compiler's __atomic builtins, which every
// supported toolchain has; C++20's atomic reference type is missing from the
// older libc++ releases that device branches ship.
#pragma once

#include <type_traits>

namespace vekar {

template <typename T>
class atomic_word {
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 ||
                                                   sizeof(T) == sizeof(void*)),
                "a word the processor reads and writes in one access");

 public:
  explicit atomic_word(T& word) : word_(&word) {}

  T load(int order = __ATOMIC_SEQ_CST) const { return __atomic_load_n(word_, order); }
  void store(T value, int order = __ATOMIC_SEQ_CST) { __atomic_store_n(word_, value, order); }
  // Like compare_exchange_strong: on failure, expected gets the value found.
  bool compare_exchange_strong(T& expected, T desired, int order = __ATOMIC_SEQ_CST) {
    int failure = order == __ATOMIC_ACQ_REL ? __ATOMIC_ACQUIRE : order == __ATOMIC_RELEASE ? __ATOMIC_RELAXED : order;
    return __atomic_compare_exchange_n(word_, &expected, desired, false, order, failure);
  }
  T fetch_add(T value, int order = __ATOMIC_SEQ_CST) { return __atomic_fetch_add(word_, value, order); }

 private:
  T* word_;
};

}  // namespace vekar
