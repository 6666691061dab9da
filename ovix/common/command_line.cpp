/*
 * Walks argv with next(), which moves index_ by step_ so that a valued option's value is passed
 * over, answers --help and --version itself, and keeps in finished_ the exit status a caller
 * should return. Numbers are read digit by digit, never past max.
 */
#include "command_line.h"

#include <algorithm>
#include <cstdio>

namespace ovix::common {

const char* version() {
  return OVIX_VERSION;
}

std::optional<uint64_t> parseNumber(std::string_view text, uint64_t min, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // With max 10 and text "11": at the second digit value is 1, equal to max/10, and digit 1
    // exceeds max%10 (0), so nullopt comes before value could pass 10.
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // value * 10 + digit <= max, asked without overflowing.
    if (value > max / 10 || (value == max / 10 && digit > max % 10)) return std::nullopt;
    value = value * 10 + digit;
  }
  // The minimum waits for the last digit, since any prefix is smaller.
  if (value < min) return std::nullopt;
  return value;
}

CommandLine::CommandLine(const char* program, const char* usage,
                         std::initializer_list<const char*> valued, int argc, char** argv)
    : program_(program),
      usage_(usage),
      valued_(valued.begin(), valued.end()),
      argc_(argc),
      argv_(argv) {}

bool CommandLine::next() {
  if (finished_) return false;
  // step_ is 2 after a valued option, so this skips its value; it then falls back to 1.
  index_ += step_;
  step_ = 1;
  if (index_ >= argc_) return false;
  const std::string_view arg = argv_[index_];
  // "--" is consumed, never reported; after it even another "--" is an operand.
  if (!optionsEnded_ && arg == "--") {
    optionsEnded_ = true;
    return next();
  }
  // A lone "-" counts as an operand.
  operand_ = optionsEnded_ || arg.size() < 2 || arg[0] != '-';
  if (operand_) return true;
  if (arg == "--help" || arg == "-h") {
    std::fputs(usage_, stdout);
    // Help and version end the program with status 0.
    finished_ = 0;
    return false;
  }
  if (arg == "--version") {
    std::printf("%s %s\n", program_, version());
    finished_ = 0;
    return false;
  }
  if (std::find(valued_.begin(), valued_.end(), arg) != valued_.end()) {
    // The option is the last argument, so there is no value to read.
    if (index_ + 1 >= argc_) {
      fail(std::string(arg) + ": missing value");
      return false;
    }
    step_ = 2;
  }
  return true;
}

std::vector<std::string> CommandLine::rest() const {
  // min keeps the range inside argv once the scan has run past the end, giving an empty vector.
  return std::vector<std::string>(argv_ + std::min(index_, argc_), argv_ + argc_);
}

std::optional<uint64_t> CommandLine::number(uint64_t min, uint64_t max, const char* what) {
  std::optional<uint64_t> parsed = parseNumber(value(), min, max);
  if (!parsed) fail(std::string(arg()) + ": not " + what + ": " + value());
  return parsed;
}

int CommandLine::fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program_, message.c_str(),
               program_);
  finished_ = 2;
  return 2;
}

int CommandLine::unknownOption() {
  return fail(std::string(operand_ ? "unexpected argument " : "unknown option ") + arg());
}

}  // namespace ovix::common
