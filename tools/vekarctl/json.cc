/*
 * Turns text into JSON strings and joins keys and values into one flat object. Values are kept in
 * finished JSON form, so str() escapes only the keys, and whatever is given to add_raw must
 * already be valid JSON.
 */
#include "json.h"

#include <stdio.h>

namespace vekarctl {
namespace {

// Length of the valid UTF-8 sequence at text[i] (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF
// included).
size_t utf8_sequence(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  size_t len;
  uint32_t cp;
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // E0 80 80, for example, decodes to 0, below 0x800, and is refused as overlong.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

}  // namespace

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      char esc[8];
      snprintf(esc, sizeof(esc), "\\u%04x", c);
      out += esc;
      ++i;
      continue;
    }
    const size_t len = utf8_sequence(text, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  return out + "\"";
}

void JsonObject::add_raw(const std::string& key, const std::string& json) {
  for (auto& member : members_) {
    if (member.first == key) {
      // The replaced value keeps its key's original place in the output.
      member.second = json;
      return;
    }
  }
  members_.emplace_back(key, json);
}

std::string JsonObject::str() const {
  std::string out = "{";
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += ',';
    out += json_string(members_[i].first) + ':' + members_[i].second;
  }
  return out + "}";
}

}  // namespace vekarctl
