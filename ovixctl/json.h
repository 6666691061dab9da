// JSON, written: one object at a time, keys in the order given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovixctl {

// A JSON string: quoted, with quotes, backslashes and what showsUnsafely() names escaped; bytes
// that are not UTF-8 become U+FFFD, so the output is always valid JSON and safe on a terminal.
std::string jsonString(const std::string& text);

class JsonObject {
 public:
  JsonObject& add(const char* key, const std::string& value);
  JsonObject& add(const char* key, const std::optional<std::string>& value);  // null when empty
  JsonObject& add(const char* key, int64_t value);
  JsonObject& add(const char* key, const std::optional<int64_t>& value);
  JsonObject& add(const char* key, const std::vector<std::string>& values);
  // The object and a line end.
  std::string line() const { return text_ + "}\n"; }

 private:
  JsonObject& raw(const char* key, const std::string& value);
  std::string text_ = "{";
};

}  // namespace ovixctl
