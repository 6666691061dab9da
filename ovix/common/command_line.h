// The command lines of the platform's programs: one way to scan options, parse numbers, answer
// --help and --version, and word a usage error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::common {

// The project's version, as the build gives it ("0.1.0").
const char* version();

// A decimal number from `min` to `max`, digits only (no sign, no white space); nullopt otherwise.
std::optional<uint64_t> parseNumber(std::string_view text, uint64_t min, uint64_t max);

// Walks a program's arguments. Options come as "--name" or "--name VALUE"; "--" ends them, and so
// does the first operand for a caller that stops there. "--help" (or "-h") and "--version" are
// answered here, on standard output. Errors go to standard error as
//
//   PROGRAM: MESSAGE
//   Try 'PROGRAM --help' for more information.
//
// and the program ends with status 2.
//
//   CommandLine args("ovix-stub", kUsage, {"--log"}, argc, argv);
//   while (args.next()) {
//     if (args.is("--log")) log = args.value();
//     else if (args.isOperand()) specs.push_back(args.arg());
//     else return args.unknownOption();
//   }
//   if (args.finished()) return *args.finished();
class CommandLine {
 public:
  // `valued` names the options that take a value. `argv` must outlive the scanner.
  CommandLine(const char* program, const char* usage, std::initializer_list<const char*> valued,
              int argc, char** argv);

  // Moves to the next argument: false at the end, or once --help, --version or a missing value
  // has been answered (finished() then says how the program ends).
  bool next();

  // The argument under the scanner.
  const char* arg() const { return argv_[index_]; }
  // Whether it is the option `name`.
  bool is(std::string_view name) const { return !operand_ && name == argv_[index_]; }
  // Whether it is an operand (not an option, or anything after "--").
  bool isOperand() const { return operand_; }
  // The value of an option named in `valued`.
  const char* value() const { return argv_[index_ + 1]; }
  // The arguments from the one under the scanner to the end (the operands of a caller that stops
  // at the first one).
  std::vector<std::string> rest() const;

  // The value as a number from `min` to `max`; otherwise reports "OPTION: not WHAT: VALUE".
  std::optional<uint64_t> number(uint64_t min, uint64_t max, const char* what);

  // Reports a usage error and returns 2 for the caller to exit with.
  int fail(const std::string& message);
  // Reports "unknown option ARG" (or "unexpected argument ARG" for an operand); returns 2.
  int unknownOption();

  // The exit status once --help, --version or a usage error has ended the scan.
  std::optional<int> finished() const { return finished_; }

 private:
  const char* program_;
  const char* usage_;
  std::vector<std::string_view> valued_;
  int argc_;
  char** argv_;
  int index_ = 0;
  int step_ = 1;  // how far next() moves: 2 past an option and its value
  bool optionsEnded_ = false;
  bool operand_ = false;
  std::optional<int> finished_;
};

}  // namespace ovix::common
