#include "json.h"

#include <cstdio>

#include <ovix/service_name.h>

namespace ovixctl {

std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  quoted.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size();) {
    // Printable ASCII but for the two that need a backslash, as it is, a run at a time.
    size_t plain = i;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F && text[plain] != '"' &&
           text[plain] != '\\') {
      ++plain;
    }
    quoted.append(text, i, plain - i);
    if ((i = plain) == text.size()) break;
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    // The UTF-8 sequence that starts here, its length and its code point; 0 when not well formed.
    const unsigned c = byte(0);
    size_t length = c < 0x80                ? 1
                    : c >= 0xC2 && c < 0xE0 ? 2
                    : c >= 0xE0 && c < 0xF0 ? 3
                    : c >= 0xF0 && c < 0xF5 ? 4
                                            : 0;
    uint32_t codePoint = length == 1 ? c : c & (0x3F >> (length - 1));
    for (size_t k = 1; length > 0 && k < length; ++k) {
      if (i + k >= text.size() || (byte(k) & 0xC0) != 0x80) {
        length = 0;
      } else {
        codePoint = codePoint << 6 | (byte(k) & 0x3F);
      }
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (length == 0 || codePoint < least[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint < 0xE000)) {
      quoted += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (codePoint != ' ' && ovix::printsUnreliably(codePoint)) {
      // As \uXXXX, a surrogate pair above U+FFFF: the same text, safe on a terminal.
      const auto escape = [&quoted](uint32_t unit) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit & 0xFFFF));
        quoted += escaped;
      };
      if (codePoint > 0xFFFF) {
        escape(0xD800 + ((codePoint - 0x10000) >> 10));
        escape(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
      } else {
        escape(codePoint);
      }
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
  for (const std::string& value : values) {
    if (list.size() > 1) list += ',';
    list += jsonString(value);
  }
  return raw(key, list + "]");
}

}  // namespace ovixctl
