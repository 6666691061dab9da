#include "definitions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovix::idl {
namespace {

// The example of the format's documentation reads whole: documentation, codes, types, defaults.
TEST(Definitions, ReadTheExampleWithItsDocumentationAndDefaults) {
  const std::string text = R"(// Adds to a running total.
// (A second line.)
interface ovix.demo.ICounter {
    // Adds amount to the total.
    1: add(amount: i32) -> (total: i32)
    2: get() -> (total: i32)
    oneway 0x10: poke()
    error Overflow = 1
}

record ovix.demo.Intent {
    action: s16?
    launchFlags: i32
    categories: i32 = 0
    extras: i32 = -1
    names: [s16]?
}

interface ovix.demo.IActivityManager {
    1: startActivity(intent: ovix.demo.Intent, raw: bytes?) -> (description: s16, at: u64)
}
)";
  std::vector<Diagnostic> diagnostics;
  const Definitions read = parse(text, &diagnostics);
  ASSERT_TRUE(diagnostics.empty()) << format("f.ovi", diagnostics[0]);
  ASSERT_EQ(read.interfaces.size(), 2u);
  const Interface& counter = read.interfaces[0];
  EXPECT_EQ(counter.name, "ovix.demo.ICounter");
  EXPECT_EQ(counter.doc, "Adds to a running total.\n(A second line.)");
  ASSERT_EQ(counter.methods.size(), 3u);
  EXPECT_EQ(counter.methods[0].doc, "Adds amount to the total.");
  EXPECT_EQ(counter.methods[0].results[0].name, "total");
  EXPECT_TRUE(counter.methods[1].params.empty());
  EXPECT_TRUE(counter.methods[2].oneway);
  EXPECT_EQ(counter.methods[2].code, 0x10u);
  EXPECT_EQ(counter.errors[0].name, "Overflow");
  EXPECT_EQ(counter.errors[0].number, 1);
  const Record* intent = read.record("ovix.demo.Intent");
  ASSERT_NE(intent, nullptr);
  std::vector<std::string> fields;
  for (const Field& field : intent->fields) {
    fields.push_back(field.name + ": " + spell(field.type) +
                     (field.value ? " = " + field.value->text : ""));
  }
  EXPECT_EQ(fields,
            (std::vector<std::string>{"action: s16?", "launchFlags: i32", "categories: i32 = 0",
                                      "extras: i32 = -1", "names: [s16]?"}));
  const Method& start = read.interfaces[1].methods[0];
  EXPECT_EQ(spell(start.params[0].type), "ovix.demo.Intent");
  EXPECT_EQ(spell(start.params[1].type), "bytes?");
  EXPECT_EQ(spell(start.results[1].type), "u64");
}

// Each fault is one line in the form compilers use, at the place of the fault.
TEST(Definitions, RefuseWhatIsWrongOneLineEachWhereItIs) {
  const struct {
    const char* text;
    const char* diagnostic;
  } cases[] = {
      {"interface a.I {\n  1: f(x: Thing)\n}", "f.ovi:2:8: error: unknown type Thing"},
      {"interface a.I {\n  1: f()\n  1: g()\n}", "f.ovi:3:3: error: code 1 is f's already"},
      {"interface a.I {\n  1: f()\n  2: f()\n}", "f.ovi:3:3: error: f is declared twice"},
      {"interface a.I {\n  0x5F4E5446: f()\n}",
       "f.ovi:2:3: error: code 0x5F4E5446 belongs to the platform (codes from 0x5F000000 up)"},
      {"interface a.I {\n  0x01000000: f()\n}",
       "f.ovi:2:3: error: code 0x01000000 is past the last a method may have, 0x00FFFFFF"},
      {"interface a.I {\n  error A = 1\n  error B = 1\n}",
       "f.ovi:3:3: error: error number 1 is A's already"},
      {"interface a.I {\n  error A = 0\n}",
       "f.ovi:2:13: error: an error number from 1 to 2147483647 is out of range"},
      {"interface a.I {\n  1: f(x: i32, x: s16)\n}", "f.ovi:2:16: error: x is declared twice"},
      {"record a.R {\n  x: i32\n  x: i32\n}", "f.ovi:3:3: error: x is declared twice"},
      {"record a.R {\n  next: a.R?\n}",
       "f.ovi:1:1: error: the record a.R contains itself (a.R -> next)"},
      {"record a.R {\n  s: [a.S]\n}\nrecord a.S {\n  r: a.R\n}",
       "f.ovi:1:1: error: the record a.R contains itself (a.R -> s -> r)"},
      {"interface a.I {\n  1: f(x: i32?)\n}",
       "f.ovi:2:8: error: a i32? cannot be absent: only text, bytes, arrays and records can"},
      {"interface a.I {\n  oneway 1: f() -> (x: i32)\n}",
       "f.ovi:2:3: error: the oneway method f has results, which nobody reads"},
      {"record a.R {\n  x: i32 = 2147483648\n}",
       "f.ovi:2:12: error: the default 2147483648 is no value of i32"},
      {"record a.R {\n  x: u32 = -1\n}", "f.ovi:2:12: error: the default -1 is no value of u32"},
      {"record a.R {\n  x: s16 = null\n}",
       "f.ovi:2:12: error: the default null is no value of s16"},
      {"interface a.I {}\nrecord a.I {}", "f.ovi:2:1: error: a.I is declared twice"},
      {"interface a.I {\n  1: f(\n",
       "f.ovi:3:1: error: expected a name, found the end of the file"},
      {"service a.I {}", "f.ovi:1:1: error: expected 'interface' or 'record', found 'service'"},
  };
  for (const auto& c : cases) {
    std::vector<Diagnostic> diagnostics;
    parse(c.text, &diagnostics);
    ASSERT_FALSE(diagnostics.empty()) << c.text;
    EXPECT_EQ(format("f.ovi", diagnostics[0]), c.diagnostic) << c.text;
  }
  // However deep a file nests its arrays, reading it takes no more stack than 16 levels.
  std::vector<Diagnostic> diagnostics;
  parse("record a.R {\n  x: " + std::string(100000, '[') + "i32", &diagnostics);
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(format("f.ovi", diagnostics[0]), "f.ovi:2:23: error: arrays nested deeper than 16");
}

}  // namespace
}  // namespace ovix::idl
