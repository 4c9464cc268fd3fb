// Arguments as every vekarctl subcommand reads them: 32-bit numbers (decimal
// or 0x hex), hex byte strings, and "--name VALUE" options.
#pragma once

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "report.h"

namespace vekarctl {

// A 32-bit number in decimal or 0x hex; only the signed form may be negative.
inline bool parse_u32(const std::string& text, uint32_t* out) {
  if (text.empty() || text[0] == '-' || isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

inline bool parse_i32(const std::string& text, int32_t* out) {
  if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Parses hex digits (spaces and colons between them allowed) into bytes;
// false for an odd count or another character. An empty text is no bytes.
inline bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

inline std::string hex_of(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s += kDigits[data[i] >> 4];
    s += kDigits[data[i] & 0xF];
  }
  return s;
}

// Argument readers: each reports a bad argument as a usage error and returns
// false (the subcommand then returns kUsageError).
inline bool u32_arg(const std::string& text, uint32_t* out) {
  if (parse_u32(text, out)) return true;
  bad_usage("'%s' is not an unsigned 32-bit number", text.c_str());
  return false;
}

inline bool i32_arg(const std::string& text, int32_t* out) {
  if (parse_i32(text, out)) return true;
  bad_usage("'%s' is not a 32-bit number", text.c_str());
  return false;
}

// Hex bytes, `min` to `max` of them.
inline bool hex_arg(const std::string& text, size_t min, size_t max, std::vector<uint8_t>* out) {
  if (!parse_hex_bytes(text, out)) {
    bad_usage("'%s' is not hex digits, two per byte", text.c_str());
    return false;
  }
  if (out->size() < min || out->size() > max) {
    bad_usage("%zu bytes given; %zu to %zu are taken", out->size(), min, max);
    return false;
  }
  return true;
}

// Takes "--name VALUE" out of args (the last one counts when given twice).
// true when absent (value untouched, *given false) or well formed.
inline bool take_option(std::vector<std::string>* args, const std::string& name, std::string* value,
                        bool* given = nullptr) {
  if (given != nullptr) *given = false;
  for (size_t i = 0; i < args->size();) {
    if ((*args)[i] != name) {
      ++i;
      continue;
    }
    if (i + 1 == args->size()) {
      bad_usage("%s needs a value", name.c_str());
      return false;
    }
    *value = (*args)[i + 1];
    if (given != nullptr) *given = true;
    args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
  }
  return true;
}

inline bool take_u32_option(std::vector<std::string>* args, const std::string& name, uint32_t* value) {
  std::string text;
  bool given = false;
  if (!take_option(args, name, &text, &given)) return false;
  return !given || u32_arg(text, value);
}

// Takes the flag "--name" out of args; whether it was there.
inline bool take_flag(std::vector<std::string>* args, const std::string& name) {
  bool found = false;
  for (size_t i = 0; i < args->size();) {
    if ((*args)[i] == name) {
      args->erase(args->begin() + static_cast<long>(i));
      found = true;
    } else {
      ++i;
    }
  }
  return found;
}

}  // namespace vekarctl
