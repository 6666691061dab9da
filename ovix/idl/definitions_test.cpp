/*
 * Checks each part of the definition tooling against definition text written inline: parse() and
 * its diagnostics, the ranges of defaults, lookups in a copy of a model, incompatibilities()
 * between an older and a newer file, describe() and fingerprint(), and generateCpp()'s refusals
 * and output. Each check parses a text, then compares the model, the formatted diagnostics, or the
 * generated text, which it searches for fragments and counts. The helper read() marks a failure
 * whenever a text has diagnostics, so the compatibility, description and generation checks always
 * start from a model parse() accepted.
 */
#include "definitions.h"

#include "compatibility.h"
#include "cpp_generator.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovix::idl {
namespace {

// The example of the format's documentation reads whole: documentation, codes, types, defaults.
TEST(Definitions, ReadTheExampleWithItsDocumentationAndDefaults) {
  // One text covers a two-line interface doc, a method doc, a hex code on a oneway method, an
  // error, optional text and arrays, a negative default, and a record and bytes used as parameter
  // types.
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
  // gtest streams a message only when the assertion fails, so diagnostics[0] is read only when
  // there is at least one diagnostic.
  ASSERT_TRUE(diagnostics.empty()) << format("f.ovi", diagnostics[0]);
  // Interfaces and records are held apart, so the record between the two interfaces does not count
  // here, and the second interface is at index 1.
  ASSERT_EQ(read.interfaces.size(), 2u);
  const Interface& counter = read.interfaces[0];
  EXPECT_EQ(counter.name, "ovix.demo.ICounter");
  // The leading "// " of each doc line is dropped, and the lines are joined with a newline and no
  // trailing one.
  EXPECT_EQ(counter.doc, "Adds to a running total.\n(A second line.)");
  ASSERT_EQ(counter.methods.size(), 3u);
  EXPECT_EQ(counter.methods[0].doc, "Adds amount to the total.");
  EXPECT_EQ(counter.methods[0].results[0].name, "total");
  EXPECT_TRUE(counter.methods[1].params.empty());
  EXPECT_TRUE(counter.methods[2].oneway);
  // The code 0x10 is read as hex digits, as numberOf() allows.
  EXPECT_EQ(counter.methods[2].code, 0x10u);
  EXPECT_EQ(counter.errors[0].name, "Overflow");
  EXPECT_EQ(counter.errors[0].number, 1);
  const Record* intent = read.record("ovix.demo.Intent");
  ASSERT_NE(intent, nullptr);
  std::vector<std::string> fields;
  for (const Field& field : intent->fields) {
    // Rebuilds each field as the file writes it, so spell() and the default's text as written,
    // sign included, are checked together.
    fields.push_back(field.name + ": " + spell(field.type) +
                     (field.value ? " = " + field.value->text : ""));
  }
  EXPECT_EQ(fields,
            (std::vector<std::string>{"action: s16?", "launchFlags: i32", "categories: i32 = 0",
                                      "extras: i32 = -1", "names: [s16]?"}));
  const Method& start = read.interfaces[1].methods[0];
  // A name that is not built in and is not declared as an interface is read as a record's.
  EXPECT_EQ(spell(start.params[0].type), "ovix.demo.Intent");
  EXPECT_EQ(spell(start.params[1].type), "bytes?");
  EXPECT_EQ(spell(start.results[1].type), "u64");
}

// Each fault is one line in the form compilers use, at the place of the fault.
TEST(Definitions, RefuseWhatIsWrongOneLineEachWhereItIs) {
  // Each case holds a faulty text and the first diagnostic it yields. The position points at the
  // fault: in "  1: f(x: Thing)" column 8 is the x, and in "  x: i32 = 2147483648" column 12 is
  // the default's first digit. A record that contains itself is reported at its own declaration
  // with the path of fields. The last case keeps each type's arrays within kMostArrayNesting, yet
  // its 32 arrays and three records together go past kMostNesting.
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
       "f.ovi:2:8: error: a i32? cannot be absent: only text, bytes, arrays, records and objects "
       "can"},
      {"interface a.I {\n  oneway 1: f() -> (x: i32)\n}",
       "f.ovi:2:3: error: the oneway method f has results, which nobody reads"},
      {"record a.R {\n  x: i32 = 2147483648\n}",
       "f.ovi:2:12: error: the default 2147483648 is no value of i32"},
      {"record a.R {\n  x: u32 = -1\n}", "f.ovi:2:12: error: the default -1 is no value of u32"},
      {"record a.R {\n  x: s16 = null\n}",
       "f.ovi:2:12: error: the default null is no value of s16"},
      {"interface a.I {}\nrecord a.I {\n  x: i32\n}", "f.ovi:2:1: error: a.I is declared twice"},
      {"record a.E {\n}", "f.ovi:1:1: error: the record a.E has no fields"},
      {"interface a.L {}\nrecord a.R {\n  l: a.L?\n}",
       "f.ovi:3:3: error: an object of a.L cannot be a record's field: objects are passed as "
       "parameters and results only"},
      {"interface a.I {\n  1: f() -> (all: [[a.I]])\n}",
       "f.ovi:2:14: error: an object of a.I cannot be an array's item: objects are passed as "
       "parameters and results only"},
      {"interface a.I {\n  1: f(l: a.IListener)\n}", "f.ovi:2:8: error: unknown type a.IListener"},
      {"interface a.I {\n  1: f(\n",
       "f.ovi:3:1: error: expected a name, found the end of the file"},
      {"service a.I {}", "f.ovi:1:1: error: expected 'interface' or 'record', found 'service'"},
      {"// caf\xE9\ninterface a.I {}", "f.ovi:1:7: error: the file is not UTF-8 text"},
      {"// \x1B[2J\ninterface a.I {}", "f.ovi:1:4: error: a control character"},
      {"interface a.I {\n  // adds \\ \r\n  1: add(a: i32)\n}",
       "f.ovi:2:11: error: a comment line ends in a backslash, which would join the next line to "
       "it in generated C++"},
      {"interface a.I {}\n// \\", "f.ovi:2:4: error: a comment line ends in a backslash, which "
                                    "would join the next line to it in generated C++"},
      {"record a.A {\n  b: [[[[[[[[a.B]]]]]]]]\n}\nrecord a.B {\n  c: [[[[[[[[a.C]]]]]]]]\n}\n"
       "record a.C {\n  d: [[[[[[[[[[[[[[[[i32]]]]]]]]]]]]]]]]\n}",
       "f.ovi:1:1: error: the record a.A nests values deeper than 32"},
  };
  // ASSERT_FALSE ends the check at the first text that parses clean, before diagnostics[0] would
  // be read from an empty vector.
  for (const auto& c : cases) {
    std::vector<Diagnostic> diagnostics;
    parse(c.text, &diagnostics);
    ASSERT_FALSE(diagnostics.empty()) << c.text;
    EXPECT_EQ(format("f.ovi", diagnostics[0]), c.diagnostic) << c.text;
  }
  // However deep a file nests its arrays, or however long it chains its records, reading it takes
  // no more stack than a few levels.
  std::vector<Diagnostic> diagnostics;
  // A hundred thousand unclosed brackets yield exactly one diagnostic, raised where the nesting
  // passes 16, not one per bracket or one for the missing end.
  parse("record a.R {\n  x: " + std::string(100000, '[') + "i32", &diagnostics);
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(format("f.ovi", diagnostics[0]), "f.ovi:2:23: error: arrays nested deeper than 16");
  // Builds 100000 records, each holding the next one as an optional field, ended by a record of
  // one i32, so the chain has no cycle and is refused only for its depth, at its first record.
  std::string chain;
  for (int i = 0; i < 100000; ++i) {
    chain += "record a.R" + std::to_string(i) + " {\n  x: a.R" + std::to_string(i + 1) + "?\n}\n";
  }
  parse(chain + "record a.R100000 {\n  x: i32\n}\n", &diagnostics);
  ASSERT_FALSE(diagnostics.empty());
  EXPECT_EQ(format("f.ovi", diagnostics[0]),
            "f.ovi:1:1: error: the record a.R0 nests values deeper than 32");
}

// A default is a value of its field's type: each kind's range to its edge, and nothing past it.
TEST(Definitions, TakeADefaultToTheEdgeOfItsTypesRange) {
  // Each case pairs a field type with a default literal and says whether parse() should accept it.
  // For example, u32 takes -0 but not -1, f64 takes a negative hex number, and null fits only a
  // type marked optional.
  const struct {
    const char* type;
    const char* value;
    bool fits;
  } cases[] = {
      {"i32", "-2147483648", true},
      {"i32", "-2147483649", false},
      {"u32", "0xFFFFFFFF", true},
      {"u32", "0x100000000", false},
      {"u32", "-0", true},
      {"u32", "-1", false},
      {"i64", "-9223372036854775808", true},
      {"i64", "9223372036854775808", false},
      {"u64", "18446744073709551615", true},
      {"f64", "-0x10", true},
      {"bool", "false", true},
      {"bool", "1", false},
      {"i32", "true", false},
      {"s16?", "null", true},
      {"bytes", "0", false},
      {"[i32]?", "null", true},
  };
  for (const auto& c : cases) {
    std::vector<Diagnostic> diagnostics;
    // Wraps each case in a one-field record, so any diagnostic comes from the default alone.
    parse(std::string("record a.R {\n  x: ") + c.type + " = " + c.value + "\n}\n", &diagnostics);
    EXPECT_EQ(diagnostics.empty(), c.fits) << c.type << " = " << c.value;
  }
}

// A declaration is found by its name, the first of a name where a faulty file has two, in a copy
// of the definitions as in the original: what a lookup finds is the copy's own.
TEST(Definitions, FindEachDeclarationByNameInACopyToo) {
  std::vector<Diagnostic> diagnostics;
  // The model is held in an optional so it can be destroyed before the copy is queried.
  // Declarations indexes by position, not by pointer, so the copy's lookups land in its own
  // vectors.
  std::optional<Definitions> original = parse(
      "interface a.I {\n  1: f()\n}\ninterface a.I {\n  2: g()\n}\nrecord a.R {\n  x: i32\n}\n",
      &diagnostics);
  // The second a.I is the one fault; the definitions are still returned and can be searched.
  EXPECT_EQ(diagnostics.size(), 1u);  // a.I is declared twice
  const Definitions copy = *original;
  original.reset();
  // The index is filled with emplace, which keeps an existing entry, so the first of the two a.I
  // declarations is the one found.
  EXPECT_EQ(copy.interface("a.I"), &copy.interfaces[0]);
  EXPECT_EQ(copy.record("a.R"), &copy.records[0]);
  // Each kind has its own index, so a record's name is no interface's and the reverse.
  EXPECT_EQ(copy.record("a.I"), nullptr);
  EXPECT_EQ(copy.interface("a.R"), nullptr);
}

}  // namespace
}  // namespace ovix::idl

namespace ovix::idl {
namespace {

// Parses text that must be valid. EXPECT_TRUE lets the check go on with whatever parse() returned,
// and diagnostics[0] is read only in the failure message.
Definitions read(const std::string& text) {
  std::vector<Diagnostic> diagnostics;
  Definitions definitions = parse(text, &diagnostics);
  EXPECT_TRUE(diagnostics.empty()) << text << "\n" << format("f.ovi", diagnostics[0]);
  return definitions;
}

// Each kind of change that breaks a client or a service built against the older file, one line
// each; what breaks nothing, nothing.
TEST(Definitions, NameEveryChangeThatBreaksWhatWasBuiltAgainstTheOlder) {
  // The baseline: a two-way method, a method taking a record, a oneway method, an error, and a
  // record with an optional array.
  const std::string older =
      "interface a.I {\n  1: f(x: i32) -> (y: s16)\n  2: g(r: a.R)\n  oneway 3: h()\n"
      "  error E = 1\n}\nrecord a.R {\n  p: i32\n  q: [s16]?\n}\n";
  // Each newer text is paired with the exact lines incompatibilities() should return, in order; an
  // empty list means nothing breaks.
  const struct {
    std::string newer;
    std::vector<std::string> breaks;
  } cases[] = {
      {older, {}},
      {"// Documented now, names changed, a method and an error added.\n"
       "interface a.I {\n  1: f(renamed: i32) -> (y: s16)\n  2: g(r: a.S)\n  oneway 3: h()\n"
       "  4: more()\n  error E = 1\n  error F = 2\n}\nrecord a.S {\n  p: i32\n  q: [s16]?\n}\n",
       {}},
      {"interface a.I {\n  1: f(x: i32) -> (y: s16)\n  oneway 3: h()\n  error E = 1\n}\n",
       {"a.I.g: the method is removed"}},
      {"interface a.I {\n  1: f(x: i32) -> (y: s16)\n  2: k(r: a.R)\n  oneway 3: h()\n"
       "  error E = 1\n}\nrecord a.R {\n  p: i32\n  q: [s16]?\n}\n",
       {"a.I: code 2 is g, and becomes k"}},
      {"interface a.I {\n  1: f(x: i32) -> (y: s16)\n  5: g(r: a.R)\n  oneway 3: h()\n"
       "  error E = 1\n}\nrecord a.R {\n  p: i32\n  q: [s16]?\n}\n",
       {"a.I.g: its code changes from 2 to 5"}},
      {"interface a.I {\n  1: f(x: i64, z: i32) -> ()\n  2: g(r: a.R)\n  3: h()\n"
       "  error E = 1\n}\nrecord a.R {\n  p: i32\n  q: [s16]?\n}\n",
       {"a.I.f: the parameter x changes from i32 to i64", "a.I.f: a parameter z is added",
        "a.I.f: the result y is removed", "a.I.h: it is no longer oneway"}},
      {"interface a.I {\n  1: f(x: i32) -> (y: s16)\n  2: g(r: a.R)\n  oneway 3: h()\n"
       "  error E = 1\n}\nrecord a.R {\n  p: i32\n  q: [s16?]?\n  s: bool\n}\n",
       {"record a.R: the field q changes from [s16]? to [s16?]?",
        "record a.R: a field s is added"}},
      {"interface a.I {\n  1: f(x: i32) -> (y: s16)\n  2: g(r: a.R)\n  oneway 3: h()\n"
       "  error D = 1\n  error E = 2\n}\nrecord a.R {\n  p: i32\n  q: [s16]?\n}\n",
       {"a.I: error number 1 is E, and becomes D"}},
      {"interface a.J {\n  1: f(x: i32) -> (y: s16)\n  2: g(r: a.R)\n  oneway 3: h()\n"
       "  error E = 1\n}\nrecord a.R {\n  p: i32\n  q: [s16]?\n}\n",
       {"the interface a.I becomes a.J: requests carry its name"}},
  };
  // The older file is parsed once and compared with every newer one.
  const Definitions before = read(older);
  for (const auto& c : cases) {
    EXPECT_EQ(incompatibilities(before, read(c.newer)), c.breaks) << c.newer;
  }
}

// A description reads back as the same definitions, and writes the same text again.
TEST(Definitions, ADescriptionReadsBackAsItselfWithWhatTheInterfaceUses) {
  // a.Unused is declared but not used by a.I, so it must not appear in the description. a.R
  // carries a doc with an empty line and a hex default, and a.S is reached only through a.R's
  // array.
  const Definitions definitions = read(
      "record a.Unused {\n  x: i32\n}\n// R.\n//\n// More.\nrecord a.R {\n  // Field.\n"
      "  inner: [a.S]?\n  n: u64 = 0x10\n}\nrecord a.S {\n  b: bool = false\n}\n"
      "interface a.I {\n  oneway 7: f(r: a.R)\n  error E = 3\n}\n");
  // The expected text indents members by four spaces, puts the interface first and then the
  // records in the order first met (a.R before a.S), and keeps the doc's empty line as "//" and
  // the default as written.
  const std::string text = describe(definitions, definitions.interfaces[0]);
  EXPECT_EQ(text,
            "interface a.I {\n    oneway 7: f(r: a.R)\n    error E = 3\n}\n\n// R.\n//\n// More.\n"
            "record a.R {\n    // Field.\n    inner: [a.S]?\n    n: u64 = 0x10\n}\n\n"
            "record a.S {\n    b: bool = false\n}\n");
  // Reading the description back and describing it again must give the same text, which is the
  // canonical form describe() promises.
  const Definitions again = read(text);
  EXPECT_EQ(describe(again, again.interfaces[0]), text);
  EXPECT_EQ(fingerprint(""), "cbf29ce484222325");
}

// What C++ cannot take even with an underscore after it is refused before any code is written: a
// word of C++ in a dotted name, the generated code's own names, two names that are one in C++.
TEST(Definitions, GenerateNoCodeForNamesCxxCannotTake) {
  // Each text parses clean but cannot become C++. generateCpp() must report exactly one problem
  // and leave the header empty. The cases cover C++ words in dotted names, names the stub or proxy
  // already uses, and pairs that collide once an underscore or a generated suffix is added.
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"record a.class {\n  x: i32\n}", "f.ovi:1:1: error: class cannot name anything in C++ code"},
      {"interface std.I {}", "f.ovi:1:1: error: std cannot name anything in C++ code"},
      {"interface a.I {\n  1: f(ovix_x: i32)\n}",
       "f.ovi:2:8: error: ovix_x cannot name anything in C++ code"},
      {"interface a.I {\n  1: onTransaction()\n}",
       "f.ovi:2:3: error: a method cannot be called onTransaction: a stub or a proxy has one of "
       "that name"},
      {"interface a.I {\n  1: IStub()\n}",
       "f.ovi:2:3: error: a method cannot be called IStub: a stub or a proxy has one of that name"},
      {"interface a.I {\n  1: delete()\n  2: delete_()\n}",
       "f.ovi:3:3: error: delete and delete_ are both delete_ in C++ code"},
      {"interface a.I {\n  1: f(new: i32, new_: i32)\n}",
       "f.ovi:2:18: error: new and new_ are both new_ in C++ code"},
      {"interface a.I {\n  error Gone = 1\n  1: kGone()\n}",
       "f.ovi:3:3: error: the error Gone and kGone are both kGone in C++ code"},
      {"interface a.I {\n  error Gone = 1\n  1: f(kGone: i32)\n}",
       "f.ovi:3:8: error: a parameter cannot be called kGone: a stub or a proxy has a member of "
       "that name"},
      {"interface a.I {\n  1: f() -> (binder_: i32)\n}",
       "f.ovi:2:14: error: a parameter cannot be called binder_: a stub or a proxy has a member of "
       "that name"},
      {"record a.R {\n  R: i32\n}",
       "f.ovi:2:3: error: the record's name and R are both R in C++ code"},
      {"interface a.I {}\nrecord a.IProxy {\n  x: i32\n}",
       "f.ovi:2:1: error: a.I's proxy and a.IProxy are both ::a::IProxy in C++ code"},
      {"interface a.I {\n  1: add()\n  2: addAsync()\n}",
       "f.ovi:3:3: error: add's asynchronous call and addAsync are both addAsync in C++ code"},
      {"interface a.I {\n  1: AddAnswer()\n  oneway 2: add()\n  3: Add()\n}",
       "f.ovi:4:3: error: AddAnswer and Add's answer class are both AddAnswer in C++ code"},
      {"interface a.I {\n  1: add()\n  2: Add()\n}",
       "f.ovi:3:3: error: add's answer class and Add's answer class are both AddAnswer in C++ "
       "code"},
      {"interface a.I {\n  1: f() -> (GAnswer: i32)\n  2: g()\n}",
       "f.ovi:2:14: error: a parameter cannot be called GAnswer: a stub or a proxy has a member of "
       "that name"},
  };
  for (const auto& c : cases) {
    std::vector<Diagnostic> problems;
    // generateCpp() takes the base name for the generated files and the definition file's name
    // used in positions.
    const GeneratedCpp code = generateCpp(read(c.text), "f", "f.ovi", &problems);
    ASSERT_EQ(problems.size(), 1u) << c.text;
    EXPECT_EQ(format("f.ovi", problems[0]), c.problem);
    EXPECT_TRUE(code.header.empty());
  }
  // Every fault is told at once, in the order of the file.
  std::vector<Diagnostic> problems;
  // Three faults in one file, in a record, a method name and a parameter, are all reported, in the
  // order of the file.
  generateCpp(read("record a.R {\n  ovix_r: i32\n}\n"
                   "interface a.I {\n  1: binder()\n  2: f(Code: i32)\n}\n"),
              "f", "f.ovi", &problems);
  std::vector<std::string> told;
  for (const Diagnostic& problem : problems) told.push_back(format("f.ovi", problem));
  EXPECT_EQ(told, (std::vector<std::string>{
                      "f.ovi:2:3: error: ovix_r cannot name anything in C++ code",
                      "f.ovi:5:3: error: a method cannot be called binder: a stub or a proxy has "
                      "one of that name",
                      "f.ovi:6:8: error: a parameter cannot be called Code: a stub or a proxy has "
                      "a member of that name"}));
  // A one-way method adds no names, and the parameters the generated code adds give way.
  for (const char* text :
       {"interface a.I {\n  oneway 1: add()\n  2: addAsync()\n  3: AddAnswer()\n}",
        "interface a.I {\n  1: f(context: i32, done: i32) -> (status: i32)\n}",
        "interface a.AddAnswer {\n  1: add()\n}"}) {
    generateCpp(read(text), "f", "f.ovi", &problems);
    EXPECT_TRUE(problems.empty()) << text;
  }
}

// Each method has a form given the call's context beside the earlier one; a two-way method has a
// class that answers its call later and a call told later too, whose results are written by one
// helper and read by one, which both ways share. A parameter or a result named like a name the
// code adds takes another.
TEST(Definitions, GenerateEachMethodsFormsSharingOneWriteAndOneRead) {
  // a.I's method f has a parameter named context and a result named status, which clash with names
  // the generated code would add. a.J returns an optional object of its own interface.
  std::vector<Diagnostic> problems;
  const GeneratedCpp code = generateCpp(
      read("interface a.I {\n  1: f(context: i32) -> (status: s16)\n  oneway 2: poke()\n}\n"
           "interface a.J {\n  1: g() -> (o: a.J?)\n}\n"),
      "f", "f.ovi", &problems);
  ASSERT_TRUE(problems.empty()) << problems[0].message;
  // Fragments the header must contain. Because f's parameter is named context, f's context form
  // names its own parameter ovix_context, while poke keeps context. The answer that takes a status
  // gives kBadValue for kOk and passes any other status to the kept call. An object result is
  // answered as a const JProxy reference.
  const char* declared[] = {
      "  virtual ::ovix::status_t f(::ovix::CallContext& ovix_context, int32_t context,\n"
      "                             ::ovix::String16* status);\n"
      "  virtual ::ovix::status_t f(int32_t context, ::ovix::String16* status);\n",
      "  virtual ::ovix::status_t poke(::ovix::CallContext& context);\n"
      "  virtual ::ovix::status_t poke();\n",
      "  class FAnswer {\n",
      "    explicit FAnswer(::ovix::KeptCall call) : ovix_call_(std::move(call)) {}\n",
      "    ::ovix::status_t answer(const ::ovix::String16& status);\n",
      "      return status == ::ovix::kOk ? ::ovix::kBadValue : ovix_call_.answer(status);\n",
      "  void fAsync(int32_t context,\n"
      "              std::function<void(::ovix::status_t ovix_status, ::ovix::String16 status)> "
      "ovix_done,\n"
      "              ::ovix::Deadline ovix_deadline = {}) const;\n",
      "    ::ovix::status_t answer(const ::a::JProxy& o);\n",
  };
  for (const char* text : declared) EXPECT_NE(code.header.find(text), std::string::npos) << text;
  // The oneway poke has neither an asynchronous call nor an answer class.
  EXPECT_EQ(code.header.find("pokeAsync"), std::string::npos);
  EXPECT_EQ(code.header.find("PokeAnswer"), std::string::npos);
  // Counts occurrences in the source by resuming one byte past each match, so overlapping matches
  // are counted too.
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = code.source.find(text); at != std::string::npos;
         at = code.source.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  // Each fragment and how often the source must hold it. The write and read of f's results each
  // appear once, inside a helper, and each helper's name appears three times: its definition and
  // two callers. Object parameters and results are written and read with true, as the definition
  // spells them.
  const std::pair<const char*, size_t> uses[] = {
      {"ovixWrite(ovix_reply, status)", 1},  // in ovix_write_f: the dispatch and answer() call it
      {"ovix_write_f(", 3},
      {"ovixRead(ovix_in, &ovix_result_status)", 1},  // in ovix_read_f: f and fAsync call it
      {"ovix_read_f(", 3},
      {"ovixWriteObject(ovix_reply, o, true)", 1},  // an object as the definition says it
      {"ovixReadObject(ovix_in, &ovix_result_o, true)", 1},
      {"  if (ovix_context.kept()) return ::ovix::kOk;\n", 2},
      {"return poke(::ovix::CallContext::current());", 1},
      {"return f(ovix_arg_context, ovix_result_status);", 1},
      {"return ::ovix::tellLater(std::move(ovix_completion), ", 4},
      {"::ovix::sendTransactionAsync(binder_, static_cast<uint32_t>(Code::f)", 1},
  };
  // A count that is off by one shows that a helper's body was copied into a caller, or that a call
  // to the helper is missing.
  for (const auto& [text, n] : uses) EXPECT_EQ(count(text), n) << text;
}

}  // namespace
}  // namespace ovix::idl

namespace ovix::idl {
namespace {

// An interface's name is the type of an object of it, in parameters and results, absent or not,
// its own included: the description holds every interface a tool needs to decode calls to the
// objects, and its fingerprint changes with any of them.
TEST(Definitions, ObjectsAreOfInterfacesWhichTheDescriptionHoldsAfterItsOwn) {
  // Interfaces refer to each other in both directions, an optional object appears, and a.Unused is
  // used by nothing. a.IListener is used before it is declared, so names are resolved after the
  // whole file is read.
  const std::string file =
      "record a.Unused {\n  x: i32\n}\n"
      "interface a.ISession {\n  1: parent() -> (of: a.IService)\n  2: note(n: a.Note)\n}\n"
      "interface a.IService {\n  1: listen(l: a.IListener, again: a.IListener?)\n"
      "  2: open() -> (s: a.ISession?, me: a.IService)\n}\n"
      "interface a.IListener {\n  oneway 1: told(n: a.Note)\n}\n"
      "record a.Note {\n  text: s16\n}\n";
  const Definitions definitions = read(file);
  const Interface& service = *definitions.interface("a.IService");
  const Method& listen = service.methods[0];
  const Method& open = service.methods[1];
  // a.IListener is declared as an interface in the file, so a parameter of that name is an object,
  // not a record.
  EXPECT_EQ(listen.params[0].type.kind, Type::Kind::kInterface);
  EXPECT_EQ(spell(listen.params[1].type), "a.IListener?");
  EXPECT_EQ(open.results[1].type.kind, Type::Kind::kInterface);
  // Records are not found among interfaces, so a.Note stays a record.
  EXPECT_EQ(definitions.interface("a.Note"), nullptr);

  // The order is a.IService itself, a.IListener first met in listen's parameters, then a.ISession
  // from open's results. a.ISession's own return of a.IService adds nothing new, and the one
  // record, a.Note, which two of them use, comes after all the interfaces.
  const std::string text = describe(definitions, service);
  EXPECT_EQ(text,
            "interface a.IService {\n    1: listen(l: a.IListener, again: a.IListener?)\n"
            "    2: open() -> (s: a.ISession?, me: a.IService)\n}\n\n"
            "interface a.IListener {\n    oneway 1: told(n: a.Note)\n}\n\n"
            "interface a.ISession {\n    1: parent() -> (of: a.IService)\n"
            "    2: note(n: a.Note)\n}\n\n"
            "record a.Note {\n    text: s16\n}\n");
  // Read back, the service's own interface comes first, and the text is the same again.
  const Definitions again = read(text);
  EXPECT_EQ(again.interfaces[0].name, "a.IService");
  EXPECT_EQ(describe(again, again.interfaces[0]), text);
  // An interface of no object's, and the records only it uses, are not in a description.
  EXPECT_EQ(describe(definitions, *definitions.interface("a.IListener")),
            "interface a.IListener {\n    oneway 1: told(n: a.Note)\n}\n\n"
            "record a.Note {\n    text: s16\n}\n");
  // Dropping "oneway" changes only a.IListener. The fingerprint of a.IService's description still
  // changes, because that description holds a.IListener.
  std::string changed = file;
  changed.replace(changed.find("oneway 1: told"), 6, "");
  const Definitions other = read(changed);
  EXPECT_NE(fingerprint(describe(other, *other.interface("a.IService"))), fingerprint(text));
}

// An object of another interface, or one that may now be absent, breaks as any other type does;
// what changes in the object's interface is told where that interface is compared.
TEST(Definitions, NameEveryChangeToAnObjectThatBreaks) {
  // a.L and a.M have the same body and differ only in name, so swapping one for the other is a
  // change of type alone.
  const std::string l = "interface a.L {\n  oneway 1: told(n: i32)\n}\n";
  const std::string m = "interface a.M {\n  oneway 1: told(n: i32)\n}\n";
  const std::string older = "interface a.I {\n  1: f(l: a.L) -> (s: a.L?)\n}\n" + l + m;
  // Each newer text is paired with the breaks it must report. Adding a method to a.L and renaming
  // a parameter break nothing, while a change inside a.L is reported under a.L's own method.
  const struct {
    std::string newer;
    std::vector<std::string> breaks;
  } cases[] = {
      {"interface a.I {\n  1: f(renamed: a.L) -> (s: a.L?)\n}\n"
       "interface a.L {\n  oneway 1: told(n: i32)\n  oneway 2: more()\n}\n" +
           m,
       {}},
      {"interface a.I {\n  1: f(l: a.M) -> (s: a.L)\n}\n" + l + m,
       {"a.I.f: the parameter l changes from a.L to a.M",
        "a.I.f: the result s changes from a.L? to a.L"}},
      {"interface a.I {\n  1: f(l: a.L) -> (s: a.L?)\n}\n"
       "interface a.L {\n  oneway 1: told(n: i64)\n}\n" +
           m,
       {"a.L.told: the parameter n changes from i32 to i64"}},
  };
  // The older file is parsed once and compared with each newer one in turn.
  const Definitions before = read(older);
  for (const auto& c : cases) {
    EXPECT_EQ(incompatibilities(before, read(c.newer)), c.breaks) << c.newer;
  }
}

}  // namespace
}  // namespace ovix::idl
