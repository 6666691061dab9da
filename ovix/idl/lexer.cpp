/*
 * Turns definition-file text into tokens one at a time, and separately checks whether the text is
 * allowed at all. next skips blanks and "//" comments, joining a run of comment lines into one
 * documentation string that goes to the following token only when that token sits on the very next
 * line. It then reads a name, a number or one punctuation token. advance keeps line and column in
 * step with at_, with columns counted in bytes. badText walks the raw bytes on its own, decoding
 * UTF-8 and tracking positions the same way.
 */
#include "lexer.h"

#include <cctype>

#include <ovix/unicode.h>

namespace ovix::idl {

Token Lexer::next() {
  std::string doc;
  int lastCommentLine = 0;
  for (;;) {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) advance();
    // At the end of the text compare sees an empty substring, so the loop stops there as well.
    if (text_.compare(at_, 2, "//") != 0) break;
    // A comment run is one documentation; a blank line between two starts it afresh.
    if (lastCommentLine != 0 && line_ > lastCommentLine + 1) doc.clear();
    lastCommentLine = line_;
    size_t end = text_.find('\n', at_);
    if (end == std::string::npos) end = text_.size();
    std::string line = text_.substr(at_ + 2, end - at_ - 2);
    // Drops the carriage return of a CRLF ending, so documentation reads the same from either kind
    // of file.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only one space is dropped: "//   x" keeps "  x", which writeDoc writes back as "//   x".
    if (!line.empty() && line[0] == ' ') line.erase(0, 1);
    doc += (doc.empty() ? "" : "\n") + line;
    while (at_ < end) advance();
  }
  Token token;
  token.at = {line_, column_};
  // A comment not right above the token documents nothing.
  if (lastCommentLine != 0 && line_ <= lastCommentLine + 1) token.doc = doc;
  // At the end the token keeps its default kind, kEnd, and may still carry a trailing comment run
  // as its doc.
  if (at_ >= text_.size()) return token;
  const char c = text_[at_];
  if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
    token.kind = Token::Kind::kName;
    while (at_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) {
      token.text += text_[at_];
      advance();
    }
  } else if (std::isdigit(static_cast<unsigned char>(c))) {
    token.kind = Token::Kind::kNumber;
    // Letters and underscores are read into the number too, so "0x1F" is one token and "12ab"
    // reaches numberOf whole, which refuses it.
    while (at_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) {
      token.text += text_[at_];
      advance();
    }
  } else {
    token.kind = Token::Kind::kPunct;
    // "->" is the only two-character token; "-5" is "-" and then the number "5".
    token.text = text_.compare(at_, 2, "->") == 0 ? "->" : std::string(1, c);
    for (size_t i = 0; i < token.text.size(); ++i) advance();
  }
  return token;
}

void Lexer::advance() {
  // Precondition: at_ is inside the text, which every caller checks first.
  if (text_[at_] == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  ++at_;
}

std::optional<Diagnostic> badText(std::string_view text) {
  Position at;
  bool inComment = false;
  std::optional<Position> lastBackslash;  // in a comment, when nothing but blanks came after it
  const auto splices = [&] {
    return Diagnostic{*lastBackslash,
                      "a comment line ends in a backslash, which would join the next line to it "
                      "in generated C++"};
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      if (lastBackslash) return splices();
      inComment = false;
      ++at.line;
      at.column = 1;
      ++i;
      continue;
    }
    if (!inComment && text.substr(i, 2) == "//") inComment = true;
    // Blanks, carriage returns included, keep an earlier backslash as the last thing on the line;
    // any other character clears it.
    if (inComment && c != ' ' && c != '\t' && c != '\r') {
      lastBackslash = c == '\\' ? std::optional<Position>(at) : std::nullopt;
    }
    char32_t point = c;
    size_t length = 1;
    if (c >= 0x80) {
      length = decodeUtf8(text.substr(i), &point);
      // A U+FFFD from the decoder means bad bytes unless the bytes are the three-byte encoding of
      // U+FFFD itself.
      if (point == 0xFFFD && text.substr(i, 3) != "\xEF\xBF\xBD") {
        return Diagnostic{at, "the file is not UTF-8 text"};
      }
    }
    const bool lineEnd = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    // C0 controls other than tab and a CR right before LF, plus DEL and the C1 range 0x7F–0x9F.
    if ((point < 0x20 && c != '\t' && !lineEnd) || (point >= 0x7F && point < 0xA0)) {
      return Diagnostic{at, "a control character"};
    }
    i += length;
    at.column += static_cast<int>(length);
  }
  // A last comment line with no line feed after it is checked too.
  if (lastBackslash) return splices();
  return std::nullopt;
}

}  // namespace ovix::idl
