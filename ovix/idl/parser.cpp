// Reading a definition file: tokens, then declarations by recursive descent. What is read is
// checked as a whole afterwards (check.cpp), so that every error can be told at once.
#include <cctype>
#include <charconv>

#include <ovix/unicode.h>

#include "checks.h"
#include "definitions.h"

namespace ovix::idl {
namespace {

struct Token {
  enum class Kind { kName, kNumber, kPunct, kEnd };
  Kind kind = Kind::kEnd;
  std::string text;
  Position at;
  std::string doc;  // the comment lines right before it, without their "//"
};

// Splits `text` into tokens; comments become the documentation of the token after them.
class Lexer {
 public:
  explicit Lexer(const std::string& text) : text_(text) {}

  Token next() {
    std::string doc;
    int lastCommentLine = 0;
    for (;;) {
      while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) advance();
      if (text_.compare(at_, 2, "//") != 0) break;
      // A comment run is one documentation; a blank line between two starts it afresh.
      if (lastCommentLine != 0 && line_ > lastCommentLine + 1) doc.clear();
      lastCommentLine = line_;
      size_t end = text_.find('\n', at_);
      if (end == std::string::npos) end = text_.size();
      std::string line = text_.substr(at_ + 2, end - at_ - 2);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == ' ') line.erase(0, 1);
      doc += (doc.empty() ? "" : "\n") + line;
      while (at_ < end) advance();
    }
    Token token;
    token.at = {line_, column_};
    // A comment not right above the token documents nothing.
    if (lastCommentLine != 0 && line_ <= lastCommentLine + 1) token.doc = doc;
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
      while (at_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) {
        token.text += text_[at_];
        advance();
      }
    } else {
      token.kind = Token::Kind::kPunct;
      token.text = text_.compare(at_, 2, "->") == 0 ? "->" : std::string(1, c);
      for (size_t i = 0; i < token.text.size(); ++i) advance();
    }
    return token;
  }

 private:
  void advance() {
    if (text_[at_] == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    ++at_;
  }

  const std::string& text_;
  size_t at_ = 0;
  int line_ = 1;
  int column_ = 1;
};

std::optional<uint64_t> number(const std::string& text) {
  const std::optional<Number> value = numberOf(text);
  if (!value || value->negative) return std::nullopt;
  return value->magnitude;
}

class Parser {
 public:
  Parser(const std::string& text, std::vector<Diagnostic>* diagnostics)
      : lexer_(text), diagnostics_(diagnostics) {
    token_ = lexer_.next();
  }

  Definitions file() {
    Definitions definitions;
    while (token_.kind != Token::Kind::kEnd && !failed_) {
      const std::string doc = token_.doc;
      const Position at = token_.at;
      if (accept("interface")) {
        Interface interface { qualifiedName(), {}, {}, doc, at };
        expect("{");
        while (!failed_ && !accept("}")) member(&interface);
        definitions.interfaces.push_back(std::move(interface));
      } else if (accept("record")) {
        Record record{qualifiedName(), {}, doc, at};
        expect("{");
        while (!failed_ && !accept("}")) record.fields.push_back(field(/*withValue=*/true));
        definitions.records.push_back(std::move(record));
      } else {
        fail("expected 'interface' or 'record', found " + found());
      }
    }
    return definitions;
  }

 private:
  void member(Interface* interface) {
    const std::string doc = token_.doc;
    const Position at = token_.at;
    if (accept("error")) {
      Error error{name(), 0, doc, at};
      expect("=");
      error.number = static_cast<int32_t>(count(INT32_MAX, "an error number from 1 to 2147483647"));
      interface->errors.push_back(std::move(error));
      return;
    }
    Method method;
    method.doc = doc;
    method.at = at;
    method.oneway = accept("oneway");
    method.code = static_cast<uint32_t>(count(UINT32_MAX, "a method's code"));
    expect(":");
    method.name = name();
    method.params = params();
    if (accept("->")) method.results = params();
    interface->methods.push_back(std::move(method));
  }

  std::vector<Param> params() {
    std::vector<Param> list;
    expect("(");
    if (accept(")")) return list;
    do {
      list.push_back(field(/*withValue=*/false));
    } while (!failed_ && accept(","));
    expect(")");
    return list;
  }

  Field field(bool withValue) {
    Field field;
    field.doc = token_.doc;
    field.at = token_.at;
    field.name = name();
    expect(":");
    field.type = type();
    if (withValue && accept("=")) field.value = literal();
    return field;
  }

  Type type() {
    Type type;
    static const std::pair<const char*, Type::Kind> kBuiltIn[] = {
        {"bool", Type::Kind::kBool}, {"i32", Type::Kind::kI32},    {"u32", Type::Kind::kU32},
        {"i64", Type::Kind::kI64},   {"u64", Type::Kind::kU64},    {"f64", Type::Kind::kF64},
        {"s16", Type::Kind::kS16},   {"bytes", Type::Kind::kBytes}};
    if (accept("[")) {
      if (++depth_ > kMostArrayNesting) {
        fail("arrays nested deeper than " + std::to_string(kMostArrayNesting));
        return type;
      }
      type.kind = Type::Kind::kArray;
      type.item = std::make_shared<Type>(this->type());
      --depth_;
      expect("]");
    } else {
      const std::string word = qualifiedName();
      // A record's name until the whole file is read: resolve() then knows the interfaces.
      type.kind = Type::Kind::kRecord;
      type.name = word;
      for (const auto& [spelled, kind] : kBuiltIn) {
        if (word == spelled) {
          type.kind = kind;
          type.name.clear();
        }
      }
    }
    type.optional = accept("?");
    return type;
  }

  Literal literal() {
    Literal value;
    value.at = token_.at;
    if (accept("true") || accept("false")) {
      value.kind = Literal::Kind::kBool;
      value.text = previous_;
    } else if (accept("null")) {
      value.kind = Literal::Kind::kNull;
      value.text = "null";
    } else {
      const bool negative = accept("-");
      if (token_.kind != Token::Kind::kNumber || !number(token_.text)) {
        fail("expected a number, true, false or null, found " + found());
        return value;
      }
      value.text = (negative ? "-" : "") + token_.text;
      take();
    }
    return value;
  }

  // A number from 1 to `most`, as `what`.
  uint64_t count(uint64_t most, const std::string& what) {
    const Position at = token_.at;
    if (token_.kind != Token::Kind::kNumber) {
      fail("expected " + what + ", found " + found());
      return 0;
    }
    const std::optional<uint64_t> value = number(token_.text);
    take();
    if (!value || *value == 0 || *value > most) {
      diagnostics_->push_back({at, what + " is out of range"});
      return 0;
    }
    return *value;
  }

  std::string name() {
    if (token_.kind != Token::Kind::kName) {
      fail("expected a name, found " + found());
      return std::string();
    }
    return take();
  }

  std::string qualifiedName() {
    std::string full = name();
    while (!failed_ && accept(".")) full += "." + name();
    return full;
  }

  bool accept(const char* text) {
    if (failed_ || token_.kind == Token::Kind::kEnd || token_.text != text) return false;
    take();
    return true;
  }

  void expect(const char* text) {
    if (!accept(text)) fail(std::string("expected '") + text + "', found " + found());
  }

  std::string take() {
    previous_ = std::move(token_.text);
    token_ = lexer_.next();
    return previous_;
  }

  std::string found() const {
    return token_.kind == Token::Kind::kEnd ? "the end of the file" : "'" + token_.text + "'";
  }

  // A syntax error ends the reading: what follows it could only be misread.
  void fail(const std::string& message) {
    if (failed_) return;
    failed_ = true;
    diagnostics_->push_back({token_.at, message});
  }

  int depth_ = 0;
  Lexer lexer_;
  std::vector<Diagnostic>* diagnostics_;
  Token token_;
  std::string previous_;
  bool failed_ = false;
};

// Where `text` is not what a definition file may be: UTF-8 without control characters, but tabs
// and line ends (a carriage return only before a line feed). What a file documents is shown to
// people, by ovixctl too, and copied into generated C++, where a comment line that ends in a
// backslash would swallow the line after it: no comment line may end in one.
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
    if (inComment && c != ' ' && c != '\t' && c != '\r') {
      lastBackslash = c == '\\' ? std::optional<Position>(at) : std::nullopt;
    }
    char32_t point = c;
    size_t length = 1;
    if (c >= 0x80) {
      length = decodeUtf8(text.substr(i), &point);
      if (point == 0xFFFD && text.substr(i, 3) != "\xEF\xBF\xBD") {
        return Diagnostic{at, "the file is not UTF-8 text"};
      }
    }
    const bool lineEnd = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if ((point < 0x20 && c != '\t' && !lineEnd) || (point >= 0x7F && point < 0xA0)) {
      return Diagnostic{at, "a control character"};
    }
    i += length;
    at.column += static_cast<int>(length);
  }
  if (lastBackslash) return splices();
  return std::nullopt;
}

// Makes each type that names an interface of `definitions` that interface's type, arrays' items
// included (where the checks refuse it, by its right name).
void resolve(const Definitions& definitions, Type* type) {
  if (type->kind == Type::Kind::kArray) {
    Type item = *type->item;
    resolve(definitions, &item);
    type->item = std::make_shared<const Type>(std::move(item));
  } else if (type->kind == Type::Kind::kRecord && !definitions.record(type->name) &&
             definitions.interface(type->name)) {
    type->kind = Type::Kind::kInterface;
  }
}

void resolveAll(Definitions* definitions) {
  for (Interface& interface : definitions->interfaces) {
    for (Method& method : interface.methods) {
      for (std::vector<Param>* params : {&method.params, &method.results}) {
        for (Param& param : *params) resolve(*definitions, &param.type);
      }
    }
  }
  for (Record& record : definitions->records) {
    for (Field& field : record.fields) resolve(*definitions, &field.type);
  }
}

// The declaration of `name` in `declared`, by `index` (or by a search where there is none).
template <typename Declaration>
const Declaration* find(const std::vector<Declaration>& declared,
                        const std::unordered_map<std::string, size_t>& index,
                        const std::string& name) {
  if (index.empty()) {  // definitions made by hand rather than read
    for (const Declaration& declaration : declared) {
      if (declaration.name == name) return &declaration;
    }
    return nullptr;
  }
  const auto found = index.find(name);
  return found == index.end() ? nullptr : &declared[found->second];
}

}  // namespace

const Record* Definitions::record(const std::string& name) const {
  return find(records, recordIndex, name);
}

const Interface* Definitions::interface(const std::string& name) const {
  return find(interfaces, interfaceIndex, name);
}

std::optional<Number> numberOf(const std::string& text) {
  Number number;
  number.negative = text.starts_with('-');
  const std::string_view digits = std::string_view(text).substr(number.negative ? 1 : 0);
  const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  const char* first = digits.data() + (hex ? 2 : 0);
  const char* last = digits.data() + digits.size();
  const auto [end, error] = std::from_chars(first, last, number.magnitude, hex ? 16 : 10);
  if (first == last || error != std::errc() || end != last) return std::nullopt;
  return number;
}

Definitions parse(const std::string& text, std::vector<Diagnostic>* diagnostics) {
  diagnostics->clear();
  if (std::optional<Diagnostic> bad = badText(text)) {
    diagnostics->push_back(*bad);
    return {};
  }
  Parser parser(text, diagnostics);
  Definitions definitions = parser.file();
  for (size_t i = 0; i < definitions.records.size(); ++i) {
    definitions.recordIndex.emplace(definitions.records[i].name, i);
  }
  for (size_t i = 0; i < definitions.interfaces.size(); ++i) {
    definitions.interfaceIndex.emplace(definitions.interfaces[i].name, i);
  }
  resolveAll(&definitions);
  if (diagnostics->empty()) check(definitions, diagnostics);
  return definitions;
}

std::string format(const std::string& file, const Diagnostic& diagnostic) {
  return file + ":" + std::to_string(diagnostic.at.line) + ":" +
         std::to_string(diagnostic.at.column) + ": error: " + diagnostic.message;
}

std::string spell(const Type& type) {
  static const char* const kNames[] = {"bool", "i32", "u32", "i64", "u64", "f64", "s16", "bytes"};
  std::string text = type.kind == Type::Kind::kArray ? "[" + spell(*type.item) + "]"
                     : type.kind == Type::Kind::kRecord || type.kind == Type::Kind::kInterface
                         ? type.name
                         : kNames[static_cast<int>(type.kind)];
  return type.optional ? text + "?" : text;
}

}  // namespace ovix::idl
