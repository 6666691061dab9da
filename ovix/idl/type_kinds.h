// What each kind of type is, one row a kind: every stage reads its facts here, so that a new kind
// is one row and the code that carries its bytes. The parser reads the spelling, the checks what
// may be absent and which defaults fit, the generator the C++, ovixctl the range and what a word
// of it is. <ovix/interface_codec.h>, a public header, cannot read the table; type_kinds.cpp
// checks that it agrees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "definitions.h"

namespace ovix::idl {

struct KindFacts {
  // Which values a definition writes for it, as a field's default.
  enum class Values { kNone, kBool, kInteger, kReal };

  Type::Kind kind;
  const char* spelling = nullptr;  // as a definition writes it; none where a name or an item
  const char* cpp = nullptr;       // makes the type, and its C++ type likewise
  bool byValue = false;            // a parameter takes it by value, not by const reference
  bool mayBeAbsent = false;        // T? is a type
  bool counted = false;  // its bytes begin with a count, which -1 makes absent (docs/protocol.md)
  Values values = Values::kNone;
  int64_t least = 0;        // an integer's range
  uint64_t most = 0;        //
  const char* suffix = "";  // after a default's digits in C++
  const char* word = "";    // what a command-line word of it is, for ovixctl's messages
};

// One row a kind, in the order of Type::Kind.
// clang-format off
inline constexpr KindFacts kKinds[] = {
    {.kind = Type::Kind::kBool, .spelling = "bool", .cpp = "bool", .byValue = true,
     .values = KindFacts::Values::kBool, .word = "true or false"},
    {.kind = Type::Kind::kI32, .spelling = "i32", .cpp = "int32_t", .byValue = true,
     .values = KindFacts::Values::kInteger, .least = INT32_MIN, .most = INT32_MAX},
    {.kind = Type::Kind::kU32, .spelling = "u32", .cpp = "uint32_t", .byValue = true,
     .values = KindFacts::Values::kInteger, .most = UINT32_MAX, .suffix = "u"},
    {.kind = Type::Kind::kI64, .spelling = "i64", .cpp = "int64_t", .byValue = true,
     .values = KindFacts::Values::kInteger, .least = INT64_MIN, .most = INT64_MAX, .suffix = "LL"},
    {.kind = Type::Kind::kU64, .spelling = "u64", .cpp = "uint64_t", .byValue = true,
     .values = KindFacts::Values::kInteger, .most = UINT64_MAX, .suffix = "ull"},
    {.kind = Type::Kind::kF64, .spelling = "f64", .cpp = "double", .byValue = true,
     .values = KindFacts::Values::kReal, .suffix = ".0", .word = "a number"},
    {.kind = Type::Kind::kS16, .spelling = "s16", .cpp = "::ovix::String16", .mayBeAbsent = true,
     .counted = true},
    {.kind = Type::Kind::kBytes, .spelling = "bytes", .cpp = "std::vector<uint8_t>",
     .mayBeAbsent = true, .counted = true, .word = "hex digits, two a byte"},
    {.kind = Type::Kind::kArray, .mayBeAbsent = true, .counted = true},
    {.kind = Type::Kind::kRecord, .mayBeAbsent = true},     // absent: a word -1 alone, else 1 first
    {.kind = Type::Kind::kInterface, .mayBeAbsent = true},  // absent: the null reference
};
// clang-format on

constexpr const KindFacts& factsOf(Type::Kind kind) {
  return kKinds[static_cast<size_t>(kind)];
}

// The kind a definition spells `word`, when it is a built-in one.
std::optional<Type::Kind> kindSpelled(std::string_view word);

}  // namespace ovix::idl
