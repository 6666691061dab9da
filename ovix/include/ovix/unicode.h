// Conversions between UTF-8 bytes and UTF-16 code units.
#pragma once

#include <string>
#include <string_view>

namespace ovix {

// Decodes UTF-8. Every byte that does not belong to a well-formed sequence (a stray continuation
// byte, a truncated or overlong sequence, an encoded surrogate, a value above U+10FFFF) becomes
// one U+FFFD. Code points above U+FFFF become surrogate pairs.
std::u16string utf8ToUtf16(std::string_view bytes);

// Encodes UTF-16 as UTF-8 and appends it to `out`. A surrogate pair becomes one four-byte
// sequence; a lone surrogate becomes U+FFFD.
void appendUtf8(std::string& out, std::u16string_view units);

inline std::string utf16ToUtf8(std::u16string_view units) {
  std::string out;
  appendUtf8(out, units);
  return out;
}

}  // namespace ovix
