#include "cpp_names.h"

#include <gtest/gtest.h>

namespace ovix::idl {
namespace {

// Words of C++ and of the generated code take an underscore, and nothing else does.
TEST(CppNames, AWordOfCxxTakesAnUnderscoreAndNoOtherName) {
  const std::pair<const char*, const char*> names[] = {
      {"delete", "delete_"},   {"co_await", "co_await_"}, {"std", "std_"},
      {"int32_t", "int32_t_"}, {"ovixRead", "ovixRead_"}, {"add", "add"},
      {"delete_", "delete_"},  {"Delete", "Delete"},      {"final", "final"},
  };
  for (const auto& [name, cpp] : names) EXPECT_EQ(cppName(name), cpp) << name;
}

// Each kind's C++ type, and its defaults as C++ literals of that type: the least of a signed
// integer has no literal of its own.
TEST(CppNames, TypesAndDefaultsAreTheCxxOfEachKind) {
  std::vector<Diagnostic> diagnostics;
  const Definitions definitions = parse(
      "interface a.I {}\nrecord a.R {\n  i: i32 = -2147483648\n  l: i64 = -9223372036854775808\n"
      "  u: u32 = 0x10\n  ul: u64 = 18446744073709551615\n  d: f64 = -3\n  z: i32 = -0\n"
      "  b: bool = true\n  s: s16? = null\n  n: [[u64]]?\n  r: [a.S]\n  by: bytes\n}\n"
      "record a.S {\n  x: i32\n}\n",
      &diagnostics);
  ASSERT_TRUE(diagnostics.empty()) << diagnostics[0].message;
  const std::pair<const char*, const char*> fields[] = {
      {"int32_t", "(-2147483647 - 1)"},
      {"int64_t", "(-9223372036854775807LL - 1)"},
      {"uint32_t", "16u"},
      {"uint64_t", "18446744073709551615ull"},
      {"double", "-3.0"},
      {"int32_t", "0"},
      {"bool", "true"},
      {"std::optional<::ovix::String16>", "std::nullopt"},
      {"std::optional<std::vector<std::vector<uint64_t>>>", ""},
      {"std::vector<::a::S>", ""},
      {"std::vector<uint8_t>", ""},
  };
  const Record& record = *definitions.record("a.R");
  ASSERT_EQ(record.fields.size(), std::size(fields));
  for (size_t i = 0; i < std::size(fields); ++i) {
    const Field& field = record.fields[i];
    EXPECT_EQ(cppType(field.type), fields[i].first) << field.name;
    EXPECT_EQ(field.value ? cppValue(*field.value, field.type) : "", fields[i].second)
        << field.name;
  }
  Type object{Type::Kind::kInterface, true, nullptr, "a.I"};
  EXPECT_EQ(cppType(object), "::a::IProxy");  // absent or not
  EXPECT_EQ(cppParam(object, "new"), "const ::a::IProxy& new_");
  EXPECT_EQ(cppParam(record.fields[0].type, ""), "int32_t");
}

}  // namespace
}  // namespace ovix::idl
