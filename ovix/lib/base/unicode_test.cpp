#include <ovix/unicode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <ovix/string16.h>

namespace ovix {
namespace {

TEST(Utf8Decoding, KeepsAsciiBytesAsUnitsOfTheSameValue) {
  std::string all;
  for (int byte = 1; byte < 0x80; ++byte) all.push_back(static_cast<char>(byte));
  const String16 text(all.c_str());
  ASSERT_EQ(text.size(), 127u);
  for (size_t i = 0; i < text.size(); ++i) EXPECT_EQ(text[i], i + 1);
  EXPECT_TRUE(String16("").empty());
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

TEST(Utf8Decoding, ReplacesEachMaximalSubpartWithOneReplacementCharacter) {
  EXPECT_EQ(utf8ToUtf16("\x80"), u"\uFFFD");  // stray continuation
  EXPECT_EQ(utf8ToUtf16("\xC3"), u"\uFFFD");  // truncated at the end
  EXPECT_EQ(utf8ToUtf16("a\xE2\x82"
                        "b"),
            u"a\uFFFDb");  // a truncated sequence is one subpart, however long
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\xFF"), u"\uFFFD\uFFFD");  // three, then a byte never valid
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98"), u"\uFFFD");
  EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");                      // overlong
  EXPECT_EQ(utf8ToUtf16("\xE0\x80\xAF"), u"\uFFFD\uFFFD\uFFFD");            // overlong, three bytes
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");            // an encoded surrogate
  EXPECT_EQ(utf8ToUtf16("\xF4\x90\x80\x80"), u"\uFFFD\uFFFD\uFFFD\uFFFD");  // above U+10FFFF
  EXPECT_EQ(utf8ToUtf16("\xFF"
                        "x\xFE"),
            u"\uFFFDx\uFFFD");
  EXPECT_EQ(utf8ToUtf16("\xE2\x82\xE2\x82\xAC"), u"\uFFFD\u20AC");  // a new start ends a subpart
}

// The byte strings the decoder is compared on: every string of one and two bytes, every three-
// and four-byte string built from the bytes where the table of well-formed sequences changes,
// and a fixed run of random strings made of such bytes and ASCII.
std::vector<std::string> generatedByteStrings() {
  std::vector<std::string> inputs;
  for (int a = 0; a < 256; ++a) inputs.push_back(std::string(1, static_cast<char>(a)));
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  const std::string leads =
      "\x41\x80\xC0\xC1\xC2\xDF\xE0\xE1\xEC\xED\xEE\xEF\xF0\xF1\xF3\xF4\xF5\xFF";
  const std::string edges("\x00\x41\x7F\x80\x8F\x90\x9F\xA0\xBF\xC0\xC2\xE0\xF0\xFF", 14);
  for (char a : leads) {
    for (char b : edges) {
      for (char c : edges) {
        inputs.push_back({a, b, c});
        if (static_cast<uint8_t>(a) >= 0xF0) {
          for (char d : edges) inputs.push_back({a, b, c, d});
        }
      }
    }
  }
  std::mt19937 random(20240611);
  const std::string pool = leads + edges + "abc";
  for (int i = 0; i < 20000; ++i) {
    std::string text(1 + random() % 12, '\0');
    for (char& byte : text) byte = pool[random() % pool.size()];
    inputs.push_back(text);
  }
  return inputs;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// Python's decoder is a widely used implementation of the same recommended practice; every
// generated string must decode to exactly the units it gives.
TEST(Utf8Decoding, AgreesWithPythonsReplacingDecoderOnGeneratedByteStrings) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not installed: the comparison with its UTF-8 decoder is skipped";
  }
  const std::vector<std::string> inputs = generatedByteStrings();
  char folder[] = "/tmp/ovix-utf8.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/decode.py";
  const std::string input = std::string(folder) + "/input";
  std::ofstream(script) << "import sys\n"
                           "for line in open(sys.argv[1]):\n"
                           "    data = bytes.fromhex(line.strip())\n"
                           "    print(data.decode('utf-8', 'replace').encode('utf-16-be').hex())\n";
  {
    std::ofstream out(input);
    for (const std::string& bytes : inputs) out << hex(bytes) << "\n";
  }
  FILE* python = ::popen(("python3 " + script + " " + input).c_str(), "r");
  ASSERT_NE(python, nullptr);
  std::vector<std::string> expected;
  char line[256];
  while (std::fgets(line, sizeof line, python)) {
    expected.emplace_back(line, std::strcspn(line, "\n"));
  }
  const int status = ::pclose(python);
  std::remove(script.c_str());
  std::remove(input.c_str());
  ::rmdir(folder);
  ASSERT_EQ(status, 0) << "python3 failed";
  ASSERT_EQ(expected.size(), inputs.size());

  int mismatches = 0;
  for (size_t i = 0; i < inputs.size() && mismatches < 20; ++i) {
    std::string units;
    for (char16_t unit : utf8ToUtf16(inputs[i])) {
      units.push_back(static_cast<char>(unit >> 8));
      units.push_back(static_cast<char>(unit & 0xFF));
    }
    if (hex(units) != expected[i]) {
      ++mismatches;
      ADD_FAILURE() << "bytes " << hex(inputs[i]) << ": units " << hex(units) << ", Python gives "
                    << expected[i];
    }
  }
}

TEST(Utf8Encoding, RoundTripsWellFormedText) {
  const std::string text = "plain \xC3\xB6 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF";
  EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(text)), text);
  EXPECT_EQ(String16(text.c_str()).toUtf8(), text);
}

TEST(Utf8Encoding, JoinsPairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(utf16ToUtf8(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t{0xD83D})), "\xEF\xBF\xBD");  // lone high
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t{0xDE00})), "\xEF\xBF\xBD");  // lone low
  std::u16string reversed = {char16_t{0xDE00}, char16_t{0xD83D}, u'a'};
  EXPECT_EQ(utf16ToUtf8(reversed),
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "a");
}

TEST(String16Comparison, OrdersByCodeUnits) {
  EXPECT_EQ(String16("abc"), String16(u"abc", 3));
  EXPECT_LT(String16("B"), String16("a"));
  EXPECT_LT(String16("a"), String16("ab"));
  EXPECT_LT(String16("z"), String16("\xC3\xB6"));  // 0x7A < 0xF6
}

}  // namespace
}  // namespace ovix
