// Reading requests and building replies of the built-in SP apps: messages are
// sequences of 32-bit little-endian words.
#pragma once

#include <stdint.h>
#include <string.h>

#include <optional>

#include "emu/model.h"

namespace emu {

// Word `index` of a message, or nothing when the message is too short.
inline std::optional<uint32_t> word_at(const SpMessage& m, size_t index) {
  if (m.payload.size() < (index + 1) * 4) return std::nullopt;
  uint32_t w;
  memcpy(&w, m.payload.data() + index * 4, 4);
  return w;
}

inline void put_word(SpMessage& m, size_t index, uint32_t value) {
  if (m.payload.size() < (index + 1) * 4) m.payload.resize((index + 1) * 4);
  memcpy(m.payload.data() + index * 4, &value, 4);
}

// A zero-filled reply of `size` bytes with word 0 set.
inline SpMessage reply_with(size_t size, uint32_t word0) {
  SpMessage m;
  m.payload.assign(size, 0);
  put_word(m, 0, word0);
  m.payload.resize(size);
  return m;
}

inline uint32_t as_word(int32_t code) { return static_cast<uint32_t>(code); }

}  // namespace emu
