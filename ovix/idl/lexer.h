// The characters of a definition file: what text a file may be, and its tokens, each with the
// comment run right above it as its documentation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "definitions.h"

namespace ovix::idl {

struct Token {
  enum class Kind { kName, kNumber, kPunct, kEnd };
  Kind kind = Kind::kEnd;
  std::string text;
  Position at;
  std::string doc;  // the comment lines right before it, without their "//"
};

// Splits `text`, which outlives it, into tokens; comments become the documentation of the token
// after them.
class Lexer {
 public:
  explicit Lexer(const std::string& text) : text_(text) {}

  // The next token; one of kind kEnd at the end, and again after it.
  Token next();

 private:
  void advance();

  const std::string& text_;
  size_t at_ = 0;
  int line_ = 1;
  int column_ = 1;
};

// Where `text` is not what a definition file may be: UTF-8 without control characters, but tabs
// and line ends (a carriage return only before a line feed). What a file documents is shown to
// people, by ovixctl too, and copied into generated C++, where a comment line that ends in a
// backslash would swallow the line after it: no comment line may end in one.
std::optional<Diagnostic> badText(std::string_view text);

}  // namespace ovix::idl
