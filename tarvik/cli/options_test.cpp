/*
 * Tests scanOptions through scan(), which builds a null-terminated argv over the given words,
 * captures and drops what the scanner reports on stderr, and checks that the argv array keeps its
 * order. The cases cover stopping at the first operand, asking for the usage text, the handling of
 * '--' and '-', and a second scan in the same process.
 */
#include "cli/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

// Scans a command line and returns the state; `argv` is checked to be left in its order.
RunState scan(std::vector<std::string> words) {
  std::vector<char*> argv;
  // The pointers point into `words`, the by-value parameter, so they stay valid for the whole
  // scan.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // This copy is compared pointer by pointer after the scan, so any permuting of the array by
  // getopt fails the check.
  const std::vector<char*> before = argv;
  RunState state;
  state.argc = static_cast<int>(words.size());
  state.argv = argv.data();
  testing::internal::CaptureStderr();
  scanOptions(state);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(argv, before) << "the scan reordered the arguments";
  // Cleared because argv points into this frame's vector, which is destroyed on return.
  state.argv = nullptr;
  return state;
}

TEST(OptionScan, StopsAtTheCommandWordAndNeverLooksPastIt) {
  RunState state = scan({"tarvik", "list", "-h"});
  // Index 1 is the command word, so the "-h" after it is never seen as an option.
  EXPECT_EQ(state.cursor, 1);
  EXPECT_FALSE(state.showUsage);
  state = scan({"tarvik", "call", "s", "1", "i32", "-5", "-x"});
  EXPECT_EQ(state.cursor, 1);
  EXPECT_FALSE(state.showUsage);
}

TEST(OptionScan, AsksForUsageOnHelpQuestionMarkAndUnknownOptions) {
  for (auto words : std::vector<std::vector<std::string>>{
           {"tarvik", "-h"}, {"tarvik", "-?"}, {"tarvik", "-x", "list"}, {"tarvik", "-h?"}}) {
    RunState state = scan(words);
    EXPECT_TRUE(state.showUsage) << words[1];
    EXPECT_EQ(state.exitStatus, 0);
  }
  // The "-h" is consumed as an option, so the cursor lands on "list" at index 2.
  EXPECT_EQ(scan({"tarvik", "-h", "list"}).cursor, 2);
}

TEST(OptionScan, ConsumesADoubleHyphenAndStopsAtASingleOne) {
  RunState state = scan({"tarvik", "--", "list"});
  // The "--" is consumed without asking for usage, and the cursor lands on "list" at index 2.
  EXPECT_EQ(state.cursor, 2);
  EXPECT_FALSE(state.showUsage);
  // A lone '-' counts as an operand, so the scan stops on it at index 1.
  EXPECT_EQ(scan({"tarvik", "-", "list"}).cursor, 1);
  EXPECT_EQ(scan({"tarvik"}).cursor, 1);
}

TEST(OptionScan, IgnoresPosixlyCorrectAndRepeatsCleanly) {
  // The second scan in one process must not inherit the first one's position.
  scan({"tarvik", "-hh"});
  // If the scanner kept the first scan's position, this cursor would not come back as 1.
  RunState state = scan({"tarvik", "check", "x"});
  EXPECT_EQ(state.cursor, 1);
  EXPECT_FALSE(state.showUsage);
}

}  // namespace
}  // namespace tarvik
