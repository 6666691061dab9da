/*
 * Converts between UTF-8 bytes and UTF-16 code units without ever failing: malformed input becomes
 * U+FFFD. utf8ToUtf16 decodes one well-formed sequence at a time with decodeOne and splits code
 * points above U+FFFF into surrogate pairs. appendUtf8 joins valid pairs and encodes each code
 * point with appendCodePoint.
 */
#include <ovix/unicode.h>

#include <cstdint>

namespace ovix {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isContinuation(uint8_t byte) {
  // Continuation bytes have the bit form 10xxxxxx.
  return (byte & 0xC0) == 0x80;
}

// Decodes one well-formed sequence at the start of `bytes`; returns its length, or 0 when the
// first byte does not start one.
size_t decodeOne(std::string_view bytes, char32_t* codePoint) {
  const auto b0 = static_cast<uint8_t>(bytes[0]);
  size_t length;
  char32_t value;
  char32_t minimum;
  if (b0 < 0x80) {
    *codePoint = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
    length = 2, value = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of input fails as a whole, and its bytes are then replaced one
  // by one.
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (!isContinuation(b)) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and encoded surrogates. Example: E0 80 AF builds
  // 0x2F, which is below 0x800, so it fails and each of its three bytes is replaced.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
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

std::u16string utf8ToUtf16(std::string_view bytes) {
  std::u16string out;
  // A UTF-8 byte never yields more than one unit, so this reservation is always enough.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t cp;
    size_t length = decodeOne(bytes, &cp);
    if (length == 0) {
      // One replacement per byte that is not part of a well-formed sequence.
      out.push_back(kReplacement);
      length = 1;
    } else if (cp >= 0x10000) {
      // Example: 0x1F600 minus 0x10000 is 0xF600, which gives the units 0xD83D and 0xDE00.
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
      // A surrogate that does not start a high-then-low pair becomes a single U+FFFD, whichever
      // half it is.
      appendCodePoint(out, kReplacement);
    } else {
      appendCodePoint(out, unit);
    }
  }
}

}  // namespace ovix
