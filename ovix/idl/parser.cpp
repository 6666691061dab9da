// Reading a definition file: tokens (lexer.cpp), then declarations by recursive descent. What is
// read is checked as a whole afterwards (checks.cpp), so that every error can be told at once.
#include <charconv>
#include <unordered_set>

#include "checks.h"
#include "definitions.h"
#include "lexer.h"
#include "type_kinds.h"

namespace ovix::idl {
namespace {

// The magnitude of a number written without a sign; a leading '-', bad digits or a value beyond 64
// bits give none.
std::optional<uint64_t> number(const std::string& text) {
  const std::optional<Number> value = numberOf(text);
  if (!value || value->negative) return std::nullopt;
  return value->magnitude;
}

// Reads one token ahead in token_. accept and expect consume it; after the first syntax error
// failed_ makes accept refuse everything and fail stay silent, so every loop unwinds without
// further diagnostics. Range errors from count are recorded but do not stop the reading.
class Parser {
 public:
  Parser(const std::string& text, std::vector<Diagnostic>* diagnostics)
      : lexer_(text), diagnostics_(diagnostics) {
    // Primes the lookahead, so that token_ always holds the next unread token.
    token_ = lexer_.next();
  }

  // The file's declarations, as read: types that name an interface are resolved once the whole
  // file is read.
  struct Read {
    std::vector<Interface> interfaces;
    std::vector<Record> records;
  };

  Read file() {
    Read definitions;
    while (token_.kind != Token::Kind::kEnd && !failed_) {
      // Taken before accept consumes the keyword, since the documentation belongs to the keyword's
      // token.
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
      // count caps it at INT32_MAX, so the cast cannot wrap; an error already reported leaves 0.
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
    // Without "->" results stay empty, and writeInterface then prints no arrow.
    if (accept("->")) method.results = params();
    interface->methods.push_back(std::move(method));
  }

  std::vector<Param> params() {
    std::vector<Param> list;
    expect("(");
    // "()" gives no parameters; "(a: T,)" fails, because field then finds ")" where it needs a
    // name.
    if (accept(")")) return list;
    do {
      // Parameters take no "= value": an "=" here makes expect(")") fail.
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
    if (accept("[")) {
      // Nesting deeper than kMostArrayNesting stops the reading, which also bounds how deep this
      // recursion goes.
      if (++depth_ > kMostArrayNesting) {
        fail("arrays nested deeper than " + std::to_string(kMostArrayNesting));
        return type;
      }
      type.kind = Type::Kind::kArray;
      // The local named type hides the method, hence this->type().
      type.item = std::make_shared<Type>(this->type());
      --depth_;
      expect("]");
    } else {
      std::string word = qualifiedName();
      // A built-in spelling gives its kind; any other name, dotted or not, waits for resolve().
      if (const std::optional<Type::Kind> kind = kindSpelled(word)) {
        type.kind = *kind;
      } else {
        // A record's name until the whole file is read: resolve() then knows the interfaces.
        type.kind = Type::Kind::kRecord;
        type.name = std::move(word);
      }
    }
    // "?" binds to whatever was just read: "[X]?" is an optional array, while "[X?]" is an array
    // of optional items.
    type.optional = accept("?");
    return type;
  }

  Literal literal() {
    Literal value;
    value.at = token_.at;
    if (accept("true") || accept("false")) {
      value.kind = Literal::Kind::kBool;
      // previous_ holds the word take() just consumed, "true" or "false".
      value.text = previous_;
    } else if (accept("null")) {
      value.kind = Literal::Kind::kNull;
      value.text = "null";
    } else {
      // The sign is a token of its own, so "-5" and "- 5" both give the text "-5"; hex is kept as
      // written, e.g. "-0x10".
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
    // The token is consumed even when out of range, and failed_ is not set, so "0: m()" is still
    // read as a method with code 0 and later errors can be told too.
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
    // previous_ is filled before the next token is lexed, so literal() can still read a word that
    // accept has consumed.
    previous_ = std::move(token_.text);
    token_ = lexer_.next();
    return previous_;
  }

  std::string found() const {
    return token_.kind == Token::Kind::kEnd ? "the end of the file" : "'" + token_.text + "'";
  }

  // A syntax error ends the reading: what follows it could only be misread.
  void fail(const std::string& message) {
    // Only the first syntax error is told.
    if (failed_) return;
    failed_ = true;
    diagnostics_->push_back({token_.at, message});
  }

  int depth_ = 0;
  // The Lexer keeps a reference to the text, so the text passed to Parser must outlive it.
  Lexer lexer_;
  std::vector<Diagnostic>* diagnostics_;
  Token token_;
  std::string previous_;
  bool failed_ = false;
};

// The names a file declares records and interfaces by.
struct Names {
  std::unordered_set<std::string> records;
  std::unordered_set<std::string> interfaces;
};

// Makes each type that names an interface of the file (and no record) that interface's type,
// arrays' items included (where the checks refuse it, by its right name).
void resolve(const Names& names, Type* type) {
  if (type->kind == Type::Kind::kArray) {
    Type item = *type->item;
    resolve(names, &item);
    // The item is copied, resolved and held by a new pointer, rather than changed where the old
    // pointer points.
    type->item = std::make_shared<const Type>(std::move(item));
  } else if (type->kind == Type::Kind::kRecord && !names.records.count(type->name) &&
             names.interfaces.count(type->name)) {
    // A name that is both a record and an interface stays a record; a name that is neither stays
    // kRecord, for the checks to report.
    type->kind = Type::Kind::kInterface;
  }
}

// Every name is gathered before any type is resolved, so a type may name a declaration that comes
// later in the file.
Definitions resolveAll(Parser::Read read) {
  Names names;
  for (const Record& record : read.records) names.records.insert(record.name);
  for (const Interface& interface : read.interfaces) names.interfaces.insert(interface.name);
  for (Interface& interface : read.interfaces) {
    for (Method& method : interface.methods) {
      for (std::vector<Param>* params : {&method.params, &method.results}) {
        for (Param& param : *params) resolve(names, &param.type);
      }
    }
  }
  for (Record& record : read.records) {
    for (Field& field : record.fields) resolve(names, &field.type);
  }
  return {Declarations<Interface>(std::move(read.interfaces)),
          Declarations<Record>(std::move(read.records))};
}

}  // namespace

std::optional<Number> numberOf(const std::string& text) {
  Number number;
  number.negative = text.starts_with('-');
  const std::string_view digits = std::string_view(text).substr(number.negative ? 1 : 0);
  // "0x"/"0X" needs at least one digit after it: "0x1F" gives 31, while "0x" alone is parsed as
  // decimal and fails at the 'x'.
  const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  const char* first = digits.data() + (hex ? 2 : 0);
  const char* last = digits.data() + digits.size();
  const auto [end, error] = std::from_chars(first, last, number.magnitude, hex ? 16 : 10);
  // from_chars must consume every character and fit in 64 bits: "12ab", "-" and
  // 18446744073709551616 all give none.
  if (first == last || error != std::errc() || end != last) return std::nullopt;
  return number;
}

Definitions parse(const std::string& text, std::vector<Diagnostic>* diagnostics) {
  diagnostics->clear();
  // Text that badText refuses is never lexed; the one diagnostic comes back with empty
  // definitions.
  if (std::optional<Diagnostic> bad = badText(text)) {
    diagnostics->push_back(*bad);
    return {};
  }
  Parser parser(text, diagnostics);
  Definitions definitions = resolveAll(parser.file());
  // The checks run only on a file read without any error, so they always see it whole.
  if (diagnostics->empty()) check(definitions, diagnostics);
  return definitions;
}

std::string format(const std::string& file, const Diagnostic& diagnostic) {
  // As in "a.ovi:3:7: error: expected a name, found '}'".
  return file + ":" + std::to_string(diagnostic.at.line) + ":" +
         std::to_string(diagnostic.at.column) + ": error: " + diagnostic.message;
}

// The inverse of type(): an optional type named "a.B" is spelled "a.B?", and an array of it
// "[a.B?]".
std::string spell(const Type& type) {
  std::string text = type.kind == Type::Kind::kArray ? "[" + spell(*type.item) + "]"
                     : type.kind == Type::Kind::kRecord || type.kind == Type::Kind::kInterface
                         ? type.name
                         : factsOf(type.kind).spelling;
  return type.optional ? text + "?" : text;
}

}  // namespace ovix::idl
