#include "type_kinds.h"

#include <ovix/interface_codec.h>

namespace ovix::idl {
namespace {

constexpr bool inOrder() {
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (static_cast<size_t>(kKinds[i].kind) != i) return false;
  }
  return std::size(kKinds) == static_cast<size_t>(Type::Kind::kInterface) + 1;
}
static_assert(inOrder(), "one row a kind, in the order of Type::Kind");

// The codec's encodings of the C++ types the table names must lead with a count where the table
// says so: an absent value is written and read by that word.
static_assert(codec::kCounted<String16> == factsOf(Type::Kind::kS16).counted);
static_assert(codec::kCounted<std::vector<uint8_t>> == factsOf(Type::Kind::kBytes).counted);
static_assert(codec::kCounted<std::vector<int32_t>> == factsOf(Type::Kind::kArray).counted);
static_assert(codec::kCounted<int32_t> == factsOf(Type::Kind::kI32).counted);

}  // namespace

std::optional<Type::Kind> kindSpelled(std::string_view word) {
  for (const KindFacts& facts : kKinds) {
    if (facts.spelling && word == facts.spelling) return facts.kind;
  }
  return std::nullopt;
}

}  // namespace ovix::idl
