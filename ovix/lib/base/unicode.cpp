#include <ovix/unicode.h>

#include <cstdint>

namespace ovix {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Decodes the sequence at the start of `bytes`. Returns the number of bytes it takes: a
// well-formed sequence sets `codePoint`; otherwise (false in `wellFormed`) the length is that of
// its maximal subpart, the longest start of a well-formed sequence found there, or 1 when the
// first byte cannot start one. Each maximal subpart becomes one U+FFFD, as the Unicode Standard
// recommends (section 3.9, "U+FFFD Substitution of Maximal Subparts") and as the W3C Encoding
// Standard and most decoders do, so "E2 82" before "b" is one replacement, not two.
size_t decodeOne(std::string_view bytes, char32_t* codePoint, bool* wellFormed) {
  *wellFormed = false;
  const auto b0 = static_cast<uint8_t>(bytes[0]);
  if (b0 < 0x80) {
    *codePoint = b0;
    *wellFormed = true;
    return 1;
  }
  // The length of the sequence and the range of its second byte, from the table of well-formed
  // byte sequences: the second byte's range is what rules out overlong forms, surrogates and
  // values above U+10FFFF; every later byte is 80 to BF.
  size_t length;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 1;  // 80 to C1, F5 to FF: never the first byte of a sequence
  }
  for (size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return i;  // truncated by the end of the input
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (b < low || b > high) return i;
    value = (value << 6) | (b & 0x3F);
    low = 0x80, high = 0xBF;
  }
  *codePoint = value;
  *wellFormed = true;
  return length;
}

void appendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

size_t decodeUtf8(std::string_view bytes, char32_t* codePoint) {
  bool wellFormed;
  const size_t length = decodeOne(bytes, codePoint, &wellFormed);
  if (!wellFormed) *codePoint = kReplacement;
  return length;
}

std::u16string utf8ToUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t cp = 0;
    const size_t length = decodeUtf8(bytes, &cp);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    bytes.remove_prefix(length);
  }
  return out;
}

void appendUtf8(std::string& out, std::u16string_view units) {
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      appendCodePoint(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      appendCodePoint(out, kReplacement);
    } else {
      appendCodePoint(out, unit);
    }
  }
}

}  // namespace ovix
