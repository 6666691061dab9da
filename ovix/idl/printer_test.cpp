#include "printer.h"

#include <gtest/gtest.h>

namespace ovix::idl {
namespace {

std::string emitted(std::string_view text, Printer::Vars vars) {
  Printer printer;
  printer.emit(text, vars);
  return printer.text();
}

// A template reads as it is written: its first line break, its common indentation and a last line
// of blanks alone are not part of it; a value alone on its line is lines, each indented as it is,
// or no line at all when empty; any other value is text where it stands.
TEST(Printer, EmitsATemplateAsItIsWrittenWithItsValues) {
  const std::string_view kRecord = R"(
      // $doc$
      struct $name$ {
        $fields$

        $none$
      };
    )";
  EXPECT_EQ(emitted(kRecord,
                    {{"doc", "R."}, {"name", "R"}, {"fields", "int a;\n\nint b;\n"}, {"none", ""}}),
            "// R.\nstruct R {\n  int a;\n\n  int b;\n\n};\n");
  EXPECT_EQ(emitted("costs $$$n$, $$ alone\n", {{"n", "5"}}), "costs $5, $ alone\n");
  EXPECT_EQ(emitted("a\n\n  b\n", {}), "a\n\n  b\n");
  // A value the template names and nobody gives is the generator's mistake, never a file's.
  EXPECT_DEATH(emitted("int $name$;\n", {{"nmae", "x"}}), "names \\$name\\$, which is not given");
}

// Namespaces open as declarations go from one to the next, and the last closes with the printer's
// own; a namespace is not opened twice in a row.
TEST(Printer, OpensAndClosesNamespacesAsDeclarationsGoFromOneToTheNext) {
  Printer printer;
  {
    Namespaces spaces(&printer, "using x;\n\n");
    spaces.enter("a::b");
    printer.emit("int i;\n");
    spaces.enter("a::b");
    printer.emit("int j;\n\n");
    spaces.enter("c");
  }
  EXPECT_EQ(printer.text(),
            "namespace a::b {\n\nusing x;\n\nint i;\nint j;\n\n}  // namespace a::b\n\n"
            "namespace c {\n\nusing x;\n\n}  // namespace c\n");
}

// A list on one line where it fits in 100 columns; else aligned after its head, as many items to
// a line as fit; else from the next line, four columns in.
TEST(Printer, WrapsALongListWithinAHundredColumns) {
  const std::string item(40, 'x');
  const struct {
    std::string head;
    std::vector<std::string> items;
    size_t indent;
    std::string text;
  } cases[] = {
      {"f(", {"int a", "int b"}, 0, "f(int a, int b);"},
      {"f(", {}, 96, "f();"},
      {"f(", {item, item, item}, 0, "f(" + item + ", " + item + ",\n  " + item + ");"},
      {"f(", {item, item}, 20, "f(" + item + ",\n  " + item + ");"},
      {std::string(60, 'h') + "(",
       {item, "b"},
       2,
       std::string(60, 'h') + "(\n    " + item + ", b);"},
  };
  for (const auto& c : cases) {
    const std::string text = wrapped(c.head, c.items, ");", c.indent);
    EXPECT_EQ(text, c.text);
    for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
      end = text.find('\n', start);
      EXPECT_LE(c.indent + text.substr(start, end - start).size(), kColumns) << text;
    }
  }
}

}  // namespace
}  // namespace ovix::idl
