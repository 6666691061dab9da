// Interface definitions: the one model of a definition file (interfaces, records, errors) that the
// generator writes code from and the tools read descriptions with. parse() reads a file's text
// into it and checks it; nothing is generated from a model that has diagnostics.
//
//   // Adds to a running total.
//   interface ovix.demo.ICounter {
//       1: add(amount: i32) -> (total: i32)
//       error Overflow = 1
//   }
//
// docs/interfaces.md gives the grammar; docs/protocol.md the bytes of each type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ovix::idl {

// Where something is in a file: 1-based, columns in bytes.
struct Position {
  int line = 1;
  int column = 1;
};

// A type as a definition names it. A name that is not a built-in one is read as a record's, and
// parse() makes it an interface's where the file declares an interface of that name: an object
// of that interface, which travels as a binder reference (in parameters and results only).
struct Type {
  enum class Kind {
    kBool,
    kI32,
    kU32,
    kI64,
    kU64,
    kF64,
    kS16,
    kBytes,
    kArray,
    kRecord,
    kInterface
  };
  Kind kind = Kind::kI32;
  bool optional = false;             // T?: may be absent
  std::shared_ptr<const Type> item;  // of an array
  std::string name;                  // a record's or an interface's full name
};

// A value as a definition writes it, for a field's default: a number, true or false, or null.
struct Literal {
  enum class Kind { kNumber, kBool, kNull };
  Kind kind = Kind::kNumber;
  std::string text;  // as written, the sign included
  Position at;
};

struct Field {
  std::string name;
  Type type;
  std::optional<Literal> value;  // the default a sender writes unless told otherwise
  std::string doc;
  Position at;
};
using Param = Field;  // a parameter or a result: a field without a default

struct Method {
  uint32_t code = 0;
  bool oneway = false;  // sends no reply
  std::string name;
  std::vector<Param> params;
  std::vector<Param> results;
  std::string doc;
  Position at;
};

struct Error {
  std::string name;
  int32_t number = 0;
  std::string doc;
  Position at;
};

struct Interface {
  std::string name;  // full, dotted
  std::vector<Method> methods;
  std::vector<Error> errors;
  std::string doc;
  Position at;
};

struct Record {
  std::string name;  // full, dotted
  std::vector<Field> fields;
  std::string doc;
  Position at;
};

// Declarations of one kind, in the order of their file, each found by its name at the cost of one
// hash however many a (perhaps hostile) description holds; where a faulty file declares a name
// twice, the first. They are fixed when made, so that what find() knows cannot go stale.
template <typename Declaration>
class Declarations {
 public:
  Declarations() = default;
  explicit Declarations(std::vector<Declaration> all) : all_(std::move(all)) {
    for (size_t i = 0; i < all_.size(); ++i) index_.emplace(all_[i].name, i);
  }

  // The declaration named `name`, or null.
  const Declaration* find(const std::string& name) const {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : &all_[found->second];
  }
  size_t size() const { return all_.size(); }
  bool empty() const { return all_.empty(); }
  const Declaration& operator[](size_t i) const { return all_[i]; }
  auto begin() const { return all_.begin(); }
  auto end() const { return all_.end(); }

 private:
  std::vector<Declaration> all_;
  std::unordered_map<std::string, size_t> index_;
};

struct Definitions {
  Declarations<Interface> interfaces;
  Declarations<Record> records;

  // The record named `name`, or null.
  const Record* record(const std::string& name) const { return records.find(name); }
  // The interface named `name`, or null.
  const Interface* interface(const std::string& name) const { return interfaces.find(name); }
};

// A number a definition writes (a code, an error number, a default): its sign and magnitude, from
// decimal digits or hex digits after 0x; none when it is no such number or does not fit 64 bits.
struct Number {
  bool negative = false;
  uint64_t magnitude = 0;
};
std::optional<Number> numberOf(const std::string& text);

struct Diagnostic {
  Position at;
  std::string message;
};

// The lowest code that belongs to the platform (the interface query's is above it), and the
// highest an interface's method may have.
inline constexpr uint32_t kPlatformCodes = 0x5F000000;
inline constexpr uint32_t kMostMethodCode = 0x00FFFFFF;

// How deeply arrays may nest in one type, and values of any kind (records and arrays) in all:
// deeper than any interface needs, and shallow enough that nothing reading them recursively, a
// hostile service's description included, runs out of stack.
inline constexpr int kMostArrayNesting = 16;
inline constexpr int kMostNesting = 32;

// Reads and checks a definition file's `text`: the definitions, or what is wrong with them, one
// diagnostic each, in the order of the file.
Definitions parse(const std::string& text, std::vector<Diagnostic>* diagnostics);

// A diagnostic as compilers write one: "FILE:LINE:COLUMN: error: what".
std::string format(const std::string& file, const Diagnostic& diagnostic);

// Appends `doc` to `out` as comment lines ("// LINE", "//" for an empty one), each after `indent`.
void writeDoc(const std::string& doc, const std::string& indent, std::string* out);

// What a description of an interface holds: the interface itself first, then the interfaces
// whose objects it passes or returns, and theirs in turn, in the order they are first met; and
// the records all of those use, at any depth, in the order they are first met.
struct Used {
  std::vector<const Interface*> interfaces;
  std::vector<const Record*> records;
};
Used usedBy(const Definitions& definitions, const Interface& interface);

// The description a service of `interface` serves: what usedBy() names, with its documentation,
// written as a definition file in one canonical form (parse() reads it back as the same, with
// the interface first, and describe() then writes the same text). A tool can decode calls to
// every object the service passes or returns from it alone.
std::string describe(const Definitions& definitions, const Interface& interface);
// Every interface and record of `definitions` in the same form, each once, in the order of the
// file (interfaces first): one definition that parse() reads back as the same.
std::string describeAll(const Definitions& definitions);

// A description's fingerprint: its 64-bit FNV-1a hash as 16 lowercase hex digits. It tells
// versions apart at a glance; it is no defence against anyone who means to forge one.
std::string fingerprint(std::string_view description);

// A type as a definition writes it: "i32", "[s16]?", "ovix.demo.Intent".
std::string spell(const Type& type);

}  // namespace ovix::idl
