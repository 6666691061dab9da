// Generated text from templates: each construct of the generated code is one raw string, in which
// $name$ stands for a value given beside it, so that what is emitted can be read where it is
// written.
//
//   printer.emit(R"(
//     struct $name$ {
//       $fields$
//     };
//   )", {{"name", "Intent"}, {"fields", fields}});
//
// A template's first line break and the indentation of its first line are not part of it, nor a
// last line of blanks alone, so templates indent with the code around them. A $name$ alone on its
// line stands for lines: each is indented as that line is, and an empty value takes the line away
// with it. "$$" is a dollar sign. A $name$ that is not given is the generator's own mistake: the
// program stops, naming it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovix::idl {

class Printer {
 public:
  using Vars = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  void emit(std::string_view text, Vars vars = {});
  // What has been emitted.
  const std::string& text() const { return out_; }

 private:
  void line(std::string_view text, Vars vars);

  std::string out_;
};

// The widest line of generated code.
inline constexpr size_t kColumns = 100;

// `head`, the `items` with ", " between them and `tail`, on one line when that fits in kColumns
// after `indent` columns; else the items on lines of their own after the head, four columns further
// in, as many to a line as fit. The lines after the first are indented from where the first starts.
std::string wrapped(std::string_view head, const std::vector<std::string>& items,
                    std::string_view tail, size_t indent);

// Namespaces, opened and closed as the declarations written go from one to the next; the last is
// closed when this goes. `opening` follows each namespace opened.
class Namespaces {
 public:
  explicit Namespaces(Printer* printer, std::string opening = "")
      : printer_(printer), opening_(std::move(opening)) {}
  ~Namespaces() { enter(""); }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  // Makes `space` ("a::b", or "" for none) the namespace of what is emitted next.
  void enter(const std::string& space);

 private:
  Printer* printer_;
  const std::string opening_;
  std::string current_;
};

}  // namespace ovix::idl
