#include <ovix/service_name.h>

namespace ovix {

namespace {

struct Range {
  char32_t first, last;
};

// Characters that print as nothing, or turn the text around them: Unicode's default-ignorable
// characters (the soft hyphen, the combining grapheme joiner, zero-width spaces and joiners,
// variation selectors, the byte order mark, the bidirectional controls, tags), the other format
// characters (category Cf) and the Hangul fillers, which render blank. A name with one can look
// exactly like another name.
constexpr Range kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
    {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

// White space: Unicode's White_Space characters outside C0 and C1.
constexpr Range kSpace[] = {
    {0x0020, 0x0020}, {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

template <size_t N>
bool within(char32_t c, const Range (&ranges)[N]) {
  for (const Range& range : ranges) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

}  // namespace

bool printsUnreliably(char32_t c) {
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);  // C0, DEL, C1
  return control || within(c, kSpace) || within(c, kInvisible);
}

bool isValidServiceName(const String16& name) {
  if (name.empty() || name.size() > kMaxServiceNameLength) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF) {  // a high surrogate needs a low one right after
      if (i + 1 == name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;  // a low surrogate alone
    }
    if (printsUnreliably(c)) return false;
  }
  return true;
}

}  // namespace ovix
