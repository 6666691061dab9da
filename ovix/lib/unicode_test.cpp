/*
 * Checks the UTF-8 and UTF-16 conversions through utf8ToUtf16, utf16ToUtf8 and String16. The tests
 * cover exact decoding of valid sequences, one replacement per bad byte, round trips, lone
 * surrogates, and String16 ordering by raw code units.
 */
#include <ovix/unicode.h>

#include <gtest/gtest.h>

#include <ovix/string16.h>

namespace ovix {
namespace {

TEST(Utf8Decoding, KeepsAsciiBytesAsUnitsOfTheSameValue) {
  std::string all;
  // Byte zero is left out because the c_str constructor would stop at it, so 127 units are
  // expected.
  for (int byte = 1; byte < 0x80; ++byte) all.push_back(static_cast<char>(byte));
  const String16 text(all.c_str());
  ASSERT_EQ(text.size(), 127u);
  for (size_t i = 0; i < text.size(); ++i) EXPECT_EQ(text[i], i + 1);
  EXPECT_TRUE(String16("").empty());
  // A null pointer is accepted and yields an empty string, the same as an empty literal.
  EXPECT_TRUE(String16(nullptr).empty());
}

TEST(Utf8Decoding, DecodesMultiByteSequencesAndSurrogatePairs) {
  EXPECT_EQ(utf8ToUtf16("\xC3\xB6"), u"\u00F6");              // two bytes
  EXPECT_EQ(utf8ToUtf16("\xE2\x82\xAC"), u"\u20AC");          // three bytes
  EXPECT_EQ(utf8ToUtf16("\xEF\xBF\xBF"), u"\uFFFF");          // the last three-byte value
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");  // a pair
  EXPECT_EQ(utf8ToUtf16("\xF4\x8F\xBF\xBF"), u"\U0010FFFF");
  EXPECT_EQ(utf8ToUtf16("a\xD0\xAF"
                        "b"),
            u"a\u042Fb");
}

TEST(Utf8Decoding, ReplacesEveryInvalidByteWithOneReplacementCharacter) {
  EXPECT_EQ(utf8ToUtf16("\x80"), u"\uFFFD");  // stray continuation
  EXPECT_EQ(utf8ToUtf16("\xC3"), u"\uFFFD");  // truncated at the end
  // E2 82 fails because A is no continuation byte, then 82 alone fails too, so two replacements
  // come before A.
  EXPECT_EQ(utf8ToUtf16("\xE2\x82"
                        "A"),
            u"\uFFFD\uFFFD"
            "A");                                                           // truncated, then ASCII
  EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");                      // overlong
  EXPECT_EQ(utf8ToUtf16("\xE0\x80\xAF"), u"\uFFFD\uFFFD\uFFFD");            // overlong, three bytes
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");            // an encoded surrogate
  // F4 90 leads past U+10FFFF, and the three bytes after it are stray continuations, so there are
  // four replacements.
  EXPECT_EQ(utf8ToUtf16("\xF4\x90\x80\x80"), u"\uFFFD\uFFFD\uFFFD\uFFFD");  // above U+10FFFF
  EXPECT_EQ(utf8ToUtf16("\xFF"
                        "x\xFE"),
            u"\uFFFDx\uFFFD");
}

TEST(Utf8Encoding, RoundTripsWellFormedText) {
  const std::string text = "plain \xC3\xB6 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF";
  // Valid text comes back byte for byte after a trip through UTF-16.
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(text)), text);
  EXPECT_EQ(String16(text.c_str()).toUtf8(), text);
}

TEST(Utf8Encoding, JoinsPairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(utf16ToUtf8(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t{0xD83D})), "\xEF\xBF\xBD");  // lone high
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t{0xDE00})), "\xEF\xBF\xBD");  // lone low
  // A low surrogate followed by a high one is no pair, so each is replaced and the a is kept.
  std::u16string reversed = {char16_t{0xDE00}, char16_t{0xD83D}, u'a'};
  EXPECT_EQ(utf16ToUtf8(reversed),
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "a");
}

TEST(String16Comparison, OrdersByCodeUnits) {
  EXPECT_EQ(String16("abc"), String16(u"abc", 3));
  // Upper-case B (0x42) sorts before lower-case a (0x61), with no case folding and no locale
  // ordering.
  EXPECT_LT(String16("B"), String16("a"));
  EXPECT_LT(String16("a"), String16("ab"));
  EXPECT_LT(String16("z"), String16("\xC3\xB6"));  // 0x7A < 0xF6
}

}  // namespace
}  // namespace ovix
