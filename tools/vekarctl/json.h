// A small JSON writer for vekarctl's --json output: one flat object of
// strings, integers, booleans and already-written JSON values, in the order
// they were added.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace vekarctl {

// `text` as a JSON string, quotes included: '"', '\\' and control characters
// escaped, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string json_string(const std::string& text);

class JsonObject {
 public:
  void add(const std::string& key, const std::string& value) { add_raw(key, json_string(value)); }
  void add(const std::string& key, const char* value) { add_raw(key, json_string(value)); }
  void add(const std::string& key, bool value) { add_raw(key, value ? "true" : "false"); }
  void add(const std::string& key, int64_t value) { add_raw(key, std::to_string(value)); }
  void add(const std::string& key, int value) { add(key, static_cast<int64_t>(value)); }
  void add(const std::string& key, uint32_t value) { add(key, static_cast<int64_t>(value)); }
  // A value already in JSON form; a key added again replaces the earlier value.
  void add_raw(const std::string& key, const std::string& json);

  bool empty() const { return members_.empty(); }
  void clear() { members_.clear(); }
  // {"key":value,...} on one line.
  std::string str() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace vekarctl
