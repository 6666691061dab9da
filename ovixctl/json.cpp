#include "json.h"

#include <cstdio>

namespace ovixctl {

std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The length of the UTF-8 sequence that starts here, and whether it is well formed.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool good = length > 0 && i + length <= text.size();
    for (size_t k = 1; good && k < length; ++k) {
      good = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (!good) {
      quoted += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted.append(text, i, length);
    }
    i += length;
  }
  return quoted + "\"";
}

JsonObject& JsonObject::raw(const char* key, const std::string& value) {
  if (text_.size() > 1) text_ += ',';
  text_ += jsonString(key) + ":" + value;
  return *this;
}

JsonObject& JsonObject::add(const char* key, const std::string& value) {
  return raw(key, jsonString(value));
}

JsonObject& JsonObject::add(const char* key, const std::optional<std::string>& value) {
  return raw(key, value ? jsonString(*value) : "null");
}

JsonObject& JsonObject::add(const char* key, int64_t value) {
  return raw(key, std::to_string(value));
}

JsonObject& JsonObject::add(const char* key, const std::optional<int64_t>& value) {
  return raw(key, value ? std::to_string(*value) : "null");
}

JsonObject& JsonObject::add(const char* key, const std::vector<std::string>& values) {
  std::string list = "[";
  for (size_t i = 0; i < values.size(); ++i) list += (i ? "," : "") + jsonString(values[i]);
  return raw(key, list + "]");
}

}  // namespace ovixctl
