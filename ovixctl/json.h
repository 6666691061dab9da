// JSON, written: one object at a time, keys in the order given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovixctl {

// A JSON string: quoted, with quotes, backslashes and every character but a plain space that
// ovix::printsUnreliably() escaped; bytes that are not UTF-8 become U+FFFD. The output is always
// valid JSON, holds the same text, and shows on a terminal as what it is.
std::string jsonString(const std::string& text);

// A JSON value on one line, without spaces, its strings as jsonString() writes them.
std::string jsonText(const nlohmann::ordered_json& value);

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
