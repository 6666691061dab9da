/*
 * Writes JSON by hand so that every string and key goes through jsonString, which escapes quotes,
 * backslashes and characters that print unreliably. jsonText walks an nlohmann value recursively
 * and leaves numbers, booleans and null to dump(). JsonObject appends "key":value pairs to its
 * text in call order; each add overload formats its value and hands it to raw, which places the
 * comma.
 */
#include "json.h"

#include <cstdio>

#include <ovix/service_name.h>
#include <ovix/unicode.h>

namespace ovixctl {

std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  quoted.reserve(text.size() + 2);
  // Each pass copies a run of plain bytes, then handles one decoded code point and moves i past
  // its `length` bytes.
  for (size_t i = 0; i < text.size();) {
    // Printable ASCII but for the two that need a backslash, as it is, a run at a time.
    size_t plain = i;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F && text[plain] != '"' &&
           text[plain] != '\\') {
      ++plain;
    }
    quoted.append(text, i, plain - i);
    // The run reached the end, so there is no code point left to decode.
    if ((i = plain) == text.size()) break;
    char32_t codePoint;
    const size_t length = ovix::decodeUtf8(std::string_view(text).substr(i), &codePoint);
    if (codePoint == '"' || codePoint == '\\') {
      quoted += '\\';
      quoted += text[i];
    } else if (codePoint != ' ' && ovix::printsUnreliably(codePoint)) {
      // As \uXXXX, a surrogate pair above U+FFFF: the same text, safe on a terminal.
      const auto escape = [&quoted](uint32_t unit) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit & 0xFFFF));
        quoted += escaped;
      };
      if (codePoint > 0xFFFF) {
        // Example for U+1F600: subtracting 0x10000 gives 0xF600, so the high unit is
        // 0xD800+0x3D=0xD83D and the low unit is 0xDC00+0x200=0xDE00.
        escape(0xD800 + ((codePoint - 0x10000) >> 10));
        escape(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
      } else {
        escape(codePoint);
      }
    } else if (codePoint == 0xFFFD) {
      quoted += "\\ufffd";  // also for bytes that are not UTF-8
    } else {
      quoted.append(text, i, length);
    }
    i += length;
  }
  return quoted + "\"";
}

std::string jsonText(const nlohmann::ordered_json& value) {
  if (value.is_string()) return jsonString(value.get<std::string>());
  if (value.is_array()) {
    std::string text = "[";
    // A size above 1 means an item already follows "[", so a comma goes first.
    for (const auto& item : value) text += (text.size() > 1 ? "," : "") + jsonText(item);
    return text + "]";
  }
  if (value.is_object()) {
    std::string text = "{";
    for (const auto& [key, item] : value.items()) {
      text += (text.size() > 1 ? "," : "") + jsonString(key) + ":" + jsonText(item);
    }
    return text + "}";
  }
  return value.dump();
}

JsonObject& JsonObject::raw(const char* key, const std::string& value) {
  // Like jsonText, a comma goes in only once text_ holds more than its opening "{".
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
  for (const std::string& value : values) {
    if (list.size() > 1) list += ',';
    list += jsonString(value);
  }
  return raw(key, list + "]");
}

}  // namespace ovixctl
