// Conversions between UTF-8 bytes and UTF-16 code units.
#pragma once

#include <string>
#include <string_view>

#include <ovix/export.h>

namespace ovix {

// Decodes UTF-8. What is not well-formed (a stray continuation byte, a truncated or overlong
// sequence, an encoded surrogate, a value above U+10FFFF) becomes U+FFFD, one for each maximal
// subpart: the longest start of a well-formed sequence, or else a single byte. So "a", E2 82, "b"
// gives a, U+FFFD, b, and F0 9F 98 before FF gives two U+FFFD, as Python's
// bytes.decode("utf-8", "replace") does. Code points above U+FFFF become surrogate pairs.
OVIX_EXPORT std::u16string utf8ToUtf16(std::string_view bytes);

// Decodes the character at the start of `bytes`, which is not empty, as utf8ToUtf16() does:
// returns the number of bytes it takes and sets `codePoint`, U+FFFD for a maximal subpart.
OVIX_EXPORT size_t decodeUtf8(std::string_view bytes, char32_t* codePoint);

// Encodes UTF-16 as UTF-8 and appends it to `out`. A surrogate pair becomes one four-byte
// sequence; a lone surrogate becomes U+FFFD.
OVIX_EXPORT void appendUtf8(std::string& out, std::u16string_view units);

inline std::string utf16ToUtf8(std::u16string_view units) {
  std::string out;
  appendUtf8(out, units);
  return out;
}

}  // namespace ovix
