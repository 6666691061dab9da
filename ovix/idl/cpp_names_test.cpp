#include "cpp_names.h"

#include <sstream>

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

// A two-way method adds a call told later and an answer class, named from the method as written;
// the parameters the generated code adds take ovix_ where the method has their names already.
TEST(CppNames, ATwoWayMethodAddsNamesOfItsOwnThatItsParametersLeaveFree) {
  std::vector<Diagnostic> diagnostics;
  const Definitions definitions = parse(
      "interface a.I {\n  1: add(a: i32) -> (sum: i32)\n  2: openSession()\n"
      "  3: delete(context: s16) -> (status: s16)\n  4: _x(status: i32)\n}\n",
      &diagnostics);
  ASSERT_TRUE(diagnostics.empty()) << diagnostics[0].message;
  const struct {
    const char* async;
    const char* answer;
    const char* context;
    const char* status;
  } names[] = {
      {"addAsync", "AddAnswer", "context", "status"},
      {"openSessionAsync", "OpenSessionAnswer", "context", "status"},
      {"deleteAsync", "DeleteAnswer", "ovix_context", "ovix_status"},
      {"_xAsync", "_xAnswer", "context", "ovix_status"},
  };
  const std::vector<Method>& methods = definitions.interfaces[0].methods;
  ASSERT_EQ(methods.size(), std::size(names));
  for (size_t i = 0; i < methods.size(); ++i) {
    EXPECT_EQ(asyncName(methods[i]), names[i].async);
    EXPECT_EQ(answerName(methods[i]), names[i].answer);
    EXPECT_EQ(unclaimed("context", methods[i]), names[i].context) << names[i].async;
    EXPECT_EQ(unclaimed("status", methods[i]), names[i].status) << names[i].async;
  }
}

// A call told later is declared as wrapped() lays out any list where no line is then too long;
// else its parameters, the function it tells and the deadline each start a line of their own.
TEST(CppNames, ACallToldLaterIsDeclaredWithinAHundredColumns) {
  std::vector<Diagnostic> diagnostics;
  const Definitions definitions = parse(
      "interface a.I {\n  1: f(a: i32) -> (b: i32)\n"
      "  2: g() -> (r: [a.R], s: [[u64]]?, t: [[[bool]]]?, u: [[[[i64]]]]?)\n"
      "  3: h(b: bool, i: i32, u: u32, l: i64, ul: u64, d: f64) -> (rb: bool, ri: i32, ru: u32, "
      "rl: i64, rul: u64, rd: f64)\n}\nrecord a.R {\n  x: i32\n}\n",
      &diagnostics);
  ASSERT_TRUE(diagnostics.empty()) << diagnostics[0].message;
  const char* declared[] = {
      "void fAsync(int32_t a, std::function<void(::ovix::status_t status, int32_t b)> ovix_done,\n"
      "            ::ovix::Deadline ovix_deadline = {}) const;",
      "void gAsync(\n"
      "    std::function<void(\n"
      "        ::ovix::status_t status, std::vector<::a::R> r,\n"
      "        std::optional<std::vector<std::vector<uint64_t>>> s,\n"
      "        std::optional<std::vector<std::vector<std::vector<bool>>>> t,\n"
      "        std::optional<std::vector<std::vector<std::vector<std::vector<int64_t>>>>> u)> "
      "ovix_done,\n"
      "    ::ovix::Deadline ovix_deadline = {}) const;",
      "void hAsync(\n"
      "    bool b, int32_t i, uint32_t u, int64_t l, uint64_t ul, double d,\n"
      "    std::function<void(::ovix::status_t status, bool rb, int32_t ri, uint32_t ru, int64_t "
      "rl,\n"
      "                       uint64_t rul, double rd)> ovix_done,\n"
      "    ::ovix::Deadline ovix_deadline = {}) const;",
  };
  const std::vector<Method>& methods = definitions.interfaces[0].methods;
  ASSERT_EQ(methods.size(), std::size(declared));
  for (size_t i = 0; i < methods.size(); ++i) {
    const std::string text =
        cppAsyncDeclaration(methods[i], "void " + asyncName(methods[i]) + "(",
                            "::ovix::Deadline ovix_deadline = {}", ") const;", 2);
    EXPECT_EQ(text, declared[i]);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(2 + line.size(), 100u) << line;
  }
}

}  // namespace
}  // namespace ovix::idl
