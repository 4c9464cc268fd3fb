// A strict reader of one JSON value, for the tests of vekarctl --json: it
// takes exactly what the JSON grammar allows (no trailing text, no raw
// control characters in strings, no bad escapes) and turns \u escapes,
// surrogate pairs included, into UTF-8.
#pragma once

#include <ctype.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

namespace json_test {

// An object's member. A named type rather than std::pair<std::string, Value>:
// a vector of that pair inside Value makes clang check the pair's
// constructibility while Value is still incomplete, and refuse it.
struct Member;

// One parsed JSON value, of which only the field that matches `kind` is filled in; the others keep
// their defaults. A default-constructed Value is JSON null, and the parser relies on that.
struct Value {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;  // in order

  // Tells an absent key from one whose value is null, which operator[] reports alike.
  bool has(const std::string& key) const { return find(key) != nullptr; }
  const Value* find(const std::string& key) const;
  const Value& operator[](const std::string& key) const;
};

struct Member {
  std::string first;  // the key
  Value second;
};

// A linear scan. A value that is not an object has no members, so it yields nullptr for any key.
// The pointer goes into `members` and stays good only while that vector is unchanged.
inline const Value* Value::find(const std::string& key) const {
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

inline const Value& Value::operator[](const std::string& key) const {
  // One shared null for every failed lookup, so a chain such as v["a"]["b"] is well defined even
  // when "a" is absent. Static because a reference to it is returned.
  static const Value kMissing;
  const Value* v = find(key);
  return v != nullptr ? *v : kMissing;
}

// Recursive descent over the text with a single cursor, `pos_`. Each parsing method starts at the
// first character of its construct and leaves the cursor just past it; on failure the cursor stays
// where parsing stopped, which gives the offset in the error.
class Reader {
 public:
  // Keeps a reference, not a copy: the text must outlive the Reader, so a temporary must not be
  // passed.
  explicit Reader(const std::string& text) : s_(text) {}

  // The whole text as one value; false (with the position in *error) when it
  // is not exactly one JSON value, or an object repeats a key.
  bool read(Value* out, std::string* error) {
    // The cursor is not rewound here, so a Reader serves for one read. `out` must be a fresh
    // Value, since null and false do not reset what it holds.
    skip_space();
    if (!value(out, 0)) {
      *error = "bad JSON at offset " + std::to_string(pos_);
      return false;
    }
    skip_space();
    if (pos_ != s_.size()) {
      *error = "text after the value at offset " + std::to_string(pos_);
      return false;
    }
    return true;
  }

 private:
  // Only the four whitespace characters of JSON; isspace would also let through vertical tab and
  // form feed.
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool literal(const char* word) {
    const std::string w = word;
    // Near the end of the text compare sees a shorter piece, which is unequal, so a cut-off "tru"
    // fails without reading past the end.
    if (s_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }
  bool value(Value* v, int depth) {
    // Bounds the recursion: the outermost value has depth 0, so 33 arrays may nest, and anything
    // inside the innermost is refused.
    if (depth > 32 || pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v->kind = Value::kString;
      return string(&v->text);
    }
    if (literal("true")) {
      v->kind = Value::kBool;
      v->boolean = true;
      return true;
    }
    if (literal("false")) {
      v->kind = Value::kBool;
      return true;
    }
    // Nothing to store: the fresh Value is null already.
    if (literal("null")) return true;
    return number(v);
  }
  bool number(Value* v) {
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[pos_]))) return false;
    // A leading zero stands alone: for "01" the number ends after "0", and the caller then refuses
    // the "1" as unexpected text.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[pos_]))) return false;
      while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[pos_]))) return false;
      while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    v->kind = Value::kNumber;
    // strtod gets only the span checked above, as by itself it would also accept forms such as
    // "0x10" or "inf".
    v->number = strtod(s_.substr(start, pos_ - start).c_str(), nullptr);
    return true;
  }
  bool hex4(unsigned* out) {
    if (pos_ + 4 > s_.size()) return false;
    *out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      if (!isxdigit(static_cast<unsigned char>(c))) return false;
      // Setting bit 0x20 lowers the letter's case: 'F' (0x46) becomes 'f' (0x66), and so 15.
      const int digit = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
      *out = *out * 16 + static_cast<unsigned>(digit);
    }
    return true;
  }
  // Encodes one code point in one to four bytes, such as U+20AC as E2 82 AC. Surrogates do not get
  // here, as string() combines or refuses them.
  static void append_utf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool string(std::string* out) {
    ++pos_;  // the opening quote
    out->clear();
    while (pos_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      // Control characters must be escaped; this also stops a string from running over a line end.
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            // A high surrogate counts only with a low one escaped directly after it.
            if (!literal("\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  bool array(Value* v, int depth) {
    ++pos_;
    v->kind = Value::kArray;
    skip_space();
    // The empty array is settled here, because the loop demands a value after each comma and so
    // refuses "[1,]".
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Value item;
      skip_space();
      if (!value(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      skip_space();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_++] != ',') return false;
    }
  }
  bool object(Value* v, int depth) {
    ++pos_;
    v->kind = Value::kObject;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      std::string key;
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string(&key) || v->has(key)) return false;
      skip_space();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      skip_space();
      Value member;
      if (!value(&member, depth + 1)) return false;
      v->members.push_back({key, std::move(member)});
      skip_space();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_++] != ',') return false;
    }
  }

  const std::string& s_;
  size_t pos_ = 0;
};

// The lines of `text`, each read as one JSON object; false with the reason
// when a line is not one, or the text does not end with a line end.
inline bool read_lines(const std::string& text, std::vector<Value>* objects, std::string* error) {
  objects->clear();
  if (text.empty() || text.back() != '\n') {
    *error = "output does not end with a line end: " + text;
    return false;
  }
  size_t start = 0;
  while (start < text.size()) {
    // Always found, since the text is known to end with a line end. For "{}\n{}\n" the lines start
    // at 0 and 3, and start = 6 ends the loop.
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    Value v;
    Reader reader(line);
    // A blank line fails too, as it holds no value. Objects from the lines before a bad one stay
    // in `objects`, and the offset in the error counts from the start of the line.
    if (!reader.read(&v, error) || v.kind != Value::kObject) {
      *error += " (or not an object) in: " + line;
      return false;
    }
    objects->push_back(std::move(v));
    start = end + 1;
  }
  return true;
}

}  // namespace json_test
