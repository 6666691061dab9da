#include "commands/narrow.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

std::string narrow(std::u16string units) {
  return narrowString(String16(std::move(units))).bytes();
}

TEST(NarrowString, PassesUnitsBelow0x80AsBytesAndDropsZeroUnits) {
  std::u16string ascii;
  for (char16_t unit = 1; unit < 0x80; ++unit) ascii.push_back(unit);
  EXPECT_EQ(narrow(ascii).size(), 127u);
  EXPECT_EQ(narrow(ascii)[0x40], '\x41');
  EXPECT_EQ(narrow(std::u16string(u"a\0b\0", 4)), "ab");
  EXPECT_EQ(narrow(u""), "");
}

TEST(NarrowString, EncodesOtherUnitsAsUtf8) {
  EXPECT_EQ(narrow(u"gr\u00FC\u00DF \u4E16"), "gr\xC3\xBC\xC3\x9F \xE4\xB8\x96");
  EXPECT_EQ(narrow(u"\U0001F600"), "\xF0\x9F\x98\x80");  // a pair is one character
  EXPECT_EQ(narrow(std::u16string{char16_t{0xD83D}, u'x'}), "\xEF\xBF\xBDx");  // lone surrogate
  // A zero between the halves of a pair leaves two lone halves; it never joins them.
  EXPECT_EQ(narrow(std::u16string{char16_t{0xD83D}, u'\0', char16_t{0xDE00}}),
            "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarvik
