#include "command_line.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovix::common {
namespace {

TEST(OptionNumber, AcceptsOnlyPlainDecimalsWithinTheRange) {
  constexpr uint64_t kMax = UINT64_MAX;
  const struct {
    const char* text;
    uint64_t min, max;
    std::optional<uint64_t> expected;
  } cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"11", 0, 10, std::nullopt},
      {"007", 0, 10, 7},
      {"3600000", 0, 3600000, 3600000},  // ovix-stub --delay's largest
      {"3600001", 0, 3600000, std::nullopt},
      {"0", 1, 10, std::nullopt},
      {"18446744073709551615", 0, kMax, kMax},
      {"18446744073709551616", 0, kMax, std::nullopt},  // would wrap to 0
      {"99999999999999999999", 0, kMax, std::nullopt},
      {"4294967294", 0, 0xFFFFFFFE, 0xFFFFFFFE},
      {"4294967295", 0, 0xFFFFFFFE, std::nullopt},  // (uid_t)-1 is no user
      {"7", 0, 5, std::nullopt},                    // a digit alone above a small maximum
      {"", 0, 10, std::nullopt},
      {"-1", 0, 10, std::nullopt},
      {"+1", 0, 10, std::nullopt},
      {" 1", 0, 10, std::nullopt},
      {"1 ", 0, 10, std::nullopt},
      {"0x10", 0, 100, std::nullopt},
      {"nobody", 0, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseNumber(c.text, c.min, c.max), c.expected)
        << "'" << c.text << "' in " << c.min << ".." << c.max;
  }
}

// The scan as a program sees it: what each argument turned out to be, one word each.
std::string scan(std::vector<std::string> words, bool stopAtOperand = false) {
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  CommandLine args("prog", "", {"--value"}, static_cast<int>(argv.size()), argv.data());
  std::string seen;
  while (args.next()) {
    if (args.isOperand()) {
      if (stopAtOperand) {
        for (const std::string& rest : args.rest()) seen += "rest:" + rest + " ";
        return seen;
      }
      seen += "operand:" + std::string(args.arg()) + " ";
    } else if (args.is("--value")) {
      seen += "value:" + std::string(args.value()) + " ";
    } else {
      seen += "option:" + std::string(args.arg()) + " ";
    }
  }
  return seen;
}

TEST(CommandLine, TellsOptionsValuesAndOperandsApart) {
  EXPECT_EQ(scan({"a", "--flag", "-", "b"}), "operand:a option:--flag operand:- operand:b ");
  // A value is taken as it is, even when it looks like an option.
  EXPECT_EQ(scan({"--value", "--flag", "x"}), "value:--flag operand:x ");
  // "--" ends the options: what follows is an operand, however it looks.
  EXPECT_EQ(scan({"--", "--value", "--", "-h"}), "operand:--value operand:-- operand:-h ");
  // A caller that stops at the first operand gets the rest untouched: a command and its options.
  EXPECT_EQ(scan({"--flag", "sh", "-c", "--value"}, true),
            "option:--flag rest:sh rest:-c rest:--value ");
  EXPECT_EQ(scan({"--", "--flag"}, true), "rest:--flag ");
}

}  // namespace
}  // namespace ovix::common
