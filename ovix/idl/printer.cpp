#include "printer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ovix::idl {
namespace {

std::string_view valueOf(std::string_view name, Printer::Vars vars) {
  for (const auto& [key, value] : vars) {
    if (key == name) return value;
  }
  std::fprintf(stderr, "ovix-idl: a template names $%.*s$, which is not given\n",
               static_cast<int>(name.size()), name.data());
  std::abort();
}

size_t indentOf(std::string_view line) {
  const size_t text = line.find_first_not_of(' ');
  return text == std::string_view::npos ? line.size() : text;
}

}  // namespace

void Printer::emit(std::string_view text, Vars vars) {
  if (text.starts_with('\n')) text.remove_prefix(1);
  const size_t margin = indentOf(text.substr(0, text.find('\n')));
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    const bool last = end == std::string_view::npos;  // with no line break after it
    text = last ? std::string_view() : text.substr(end + 1);
    if (last && indentOf(line) == line.size()) break;
    line.remove_prefix(std::min(margin, indentOf(line)));
    this->line(line, vars);
  }
}

void Printer::line(std::string_view line, Vars vars) {
  const size_t indent = indentOf(line);
  const std::string_view rest = line.substr(indent);
  // A value alone on its line: lines of their own, indented as it is.
  if (rest.size() > 2 && rest.front() == '$' && rest.back() == '$' &&
      rest.find('$', 1) == rest.size() - 1) {
    std::string_view value = valueOf(rest.substr(1, rest.size() - 2), vars);
    if (value.ends_with('\n')) value.remove_suffix(1);
    if (value.empty()) return;
    for (size_t at = 0; at <= value.size();) {
      const size_t end = std::min(value.find('\n', at), value.size());
      if (end > at) out_.append(indent, ' ').append(value.substr(at, end - at));
      out_ += '\n';
      at = end + 1;
    }
    return;
  }
  for (size_t at = 0; at < line.size();) {
    const size_t open = line.find('$', at);
    const size_t close = open == std::string_view::npos ? open : line.find('$', open + 1);
    if (close == std::string_view::npos) {
      out_.append(line.substr(at));
      break;
    }
    out_.append(line.substr(at, open - at));
    out_.append(close == open + 1 ? "$" : valueOf(line.substr(open + 1, close - open - 1), vars));
    at = close + 1;
  }
  out_ += '\n';
}

namespace {

// `text` and then the items from `column` on, as many to a line as fit, each line after that
// `margin` columns further in than `indent`.
std::string packed(std::string text, size_t column, const std::vector<std::string>& items,
                   std::string_view tail, size_t indent, size_t margin) {
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string item = items[i] + (i + 1 < items.size() ? "," : std::string(tail));
    if (i > 0 && column + 1 + item.size() > kColumns) {
      text += "\n" + std::string(margin, ' ');
      column = indent + margin;
    } else if (i > 0) {
      text += ' ';
      ++column;
    }
    text += item;
    column += item.size();
  }
  return text;
}

}  // namespace

std::string wrapped(std::string_view head, const std::vector<std::string>& items,
                    std::string_view tail, size_t indent) {
  std::string line(head);
  for (size_t i = 0; i < items.size(); ++i) line += (i == 0 ? "" : ", ") + items[i];
  line += tail;
  if (items.empty() || indent + line.size() <= kColumns) return line;
  // Aligned with the first item where every item fits there, else from the next line on, four
  // columns further in.
  size_t widest = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    widest = std::max(widest, items[i].size() + (i + 1 < items.size() ? 1 : tail.size()));
  }
  if (indent + head.size() + widest <= kColumns) {
    return packed(std::string(head), indent + head.size(), items, tail, indent, head.size());
  }
  return packed(std::string(head) + "\n    ", indent + 4, items, tail, indent, 4);
}

void Namespaces::enter(const std::string& space) {
  if (space == current_) return;
  // A blank line between one namespace and the next; none after the last.
  if (!current_.empty()) {
    printer_->emit(space.empty() ? "}  // namespace $space$\n" : "}  // namespace $space$\n\n",
                   {{"space", current_}});
  }
  if (!space.empty()) {
    printer_->emit("namespace $space$ {\n\n", {{"space", space}});
    if (!opening_.empty()) printer_->emit(opening_);
  }
  current_ = space;
}

}  // namespace ovix::idl
