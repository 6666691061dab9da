/*
 * Turns dotted definition names, types, parameters and defaults into the C++ text the generator
 * writes, and checks beforehand that every name survives that translation. A name in kReserved
 * gets a trailing underscore through cppName, and cppParam, cppParams, cppResults,
 * cppAsyncDeclaration and unclaimed all apply it, so a name is spelled the same wherever it
 * appears. checkCppNames walks interfaces and then records, gathering diagnostics through
 * NameCheck into a local list that it sorts by position before appending it to the caller's. Word
 * lists are space-separated strings that among searches.
 */
#include "cpp_names.h"

#include <algorithm>
#include <map>
#include <set>

#include <ovix/binder.h>

#include "printer.h"
#include "type_kinds.h"

namespace ovix::idl {
namespace {

// C++'s keywords, alternative tokens included, and the names the generated code uses unqualified.
constexpr std::string_view kReserved =
    "alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t "
    "char32_t class compl concept const consteval constexpr constinit const_cast continue "
    "co_await co_return co_yield decltype default delete do double dynamic_cast else enum "
    "explicit export extern false float for friend goto if inline int long mutable namespace new "
    "noexcept not not_eq nullptr operator or or_eq private protected public register "
    "reinterpret_cast requires return short signed sizeof static static_assert static_cast struct "
    "switch template this thread_local throw true try typedef typeid typename union unsigned "
    "using virtual void volatile wchar_t while xor xor_eq "
    "std int32_t uint32_t int64_t uint64_t uint8_t ovixRead ovixWrite ovixReadObject "
    "ovixWriteObject";

// What a stub or a proxy has already besides the interface's methods, which a method of the same
// name would hide or clash with...
constexpr std::string_view kMemberFunctions =
    "sendTransaction sendTransactionWithin onTransaction onInterfaceQuery onDescriptionQuery "
    "interfaceName binder incStrong decStrong tryIncStrong watchDeath unwatchDeath errorName";
// ...and what the bodies of its methods name, which a parameter of the same name would hide too.
constexpr std::string_view kMembers = "binder_ Code kInterfaceName kDescription kFingerprint";

// Whether `name` is one of the words of `list`, which spaces separate.
bool among(std::string_view list, std::string_view name) {
  // A hit counts only when spaces or the ends of the list bound it, so "int" found inside
  // "constinit" or "uint32_t" is skipped and the search resumes one character later.
  for (size_t at = list.find(name); at != std::string_view::npos; at = list.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || list[at - 1] == ' ') && (end == list.size() || list[end] == ' ')) return true;
  }
  return false;
}

// An array recurses through cppType, so an optional or interface item is rendered too; for example
// [[u64]] becomes std::vector<std::vector<uint64_t>>.
std::string cppKind(const Type& type) {
  switch (type.kind) {
    case Type::Kind::kArray:
      return "std::vector<" + cppType(*type.item) + ">";
    case Type::Kind::kRecord:
      return qualified(type.name);
    default:
      return factsOf(type.kind).cpp;
  }
}

// Collects diagnostics into a vector it does not own, which must outlive the checker.
class NameCheck {
 public:
  explicit NameCheck(std::vector<Diagnostic>* problems) : problems_(problems) {}

  // A name C++ takes only with an underscore after it takes it; `ovix_` is the generated code's.
  void word(Position at, const std::string& name, bool escaped) {
    // With `escaped` the reserved-word test is skipped, because cppName will append an underscore;
    // dotted parts pass false, since namespace and type names are never renamed. The ovix_ prefix
    // is refused either way.
    if ((!escaped && among(kReserved, name)) || name.starts_with("ovix_")) {
      say(at, name + " cannot name anything in C++ code");
    }
  }

  void dotted(Position at, const std::string& name) {
    // Splits at each dot; for the last part `dot` is npos, which substr takes as "to the end". For
    // example "a.delete.Foo" checks "a", "delete" and "Foo", and reports "delete".
    for (size_t start = 0;;) {
      const size_t dot = name.find('.', start);
      word(at, name.substr(start, dot == std::string::npos ? dot : dot - start), false);
      if (dot == std::string::npos) return;
      start = dot + 1;
    }
  }

  // Names that must differ in C++ code, where they are `cpp`: the second of two that do not is
  // told, with the first.
  void distinct(std::map<std::string, std::string>* seen, Position at, const std::string& what,
                const std::string& cpp) {
    // emplace keeps the first entry, so a failed insert reports the first name's description
    // beside the second; for example the fields "delete" and "delete_" both become delete_.
    const auto [first, added] = seen->emplace(cpp, what);
    if (!added) say(at, first->second + " and " + what + " are both " + cpp + " in C++ code");
  }

  void say(Position at, std::string message) { problems_->push_back({at, std::move(message)}); }

 private:
  std::vector<Diagnostic>* problems_;
};

}  // namespace

// Only an exact reserved word changes, so "delete_" stays as it is and can collide with a renamed
// "delete", which checkCppNames catches.
std::string cppName(const std::string& name) {
  return among(kReserved, name) ? name + "_" : name;
}

std::string lastPart(const std::string& dotted) {
  const size_t dot = dotted.rfind('.');
  return dot == std::string::npos ? dotted : dotted.substr(dot + 1);
}

std::string namespaceOf(const std::string& dotted) {
  const size_t dot = dotted.rfind('.');
  if (dot == std::string::npos) return "";
  std::string space = dotted.substr(0, dot);
  // The next search starts two past the replaced dot, just beyond the inserted "::"; for example
  // "a.b.c" becomes "a::b.c" and then "a::b::c".
  for (size_t at = space.find('.'); at != std::string::npos; at = space.find('.', at + 2)) {
    space.replace(at, 1, "::");
  }
  return space;
}

std::string qualified(const std::string& dotted) {
  const std::string space = namespaceOf(dotted);
  // The leading "::" resolves the name from the global namespace; a name without dots such as
  // "IFoo" gives "::IFoo".
  return "::" + (space.empty() ? "" : space + "::") + lastPart(dotted);
}

std::string cppType(const Type& type) {
  // An absent object is a proxy of no binder.
  if (type.kind == Type::Kind::kInterface) return qualified(type.name) + "Proxy";
  return type.optional ? "std::optional<" + cppKind(type) + ">" : cppKind(type);
}

std::string cppParam(const Type& type, const std::string& name) {
  // An optional value is always passed by const reference, even when its kind would be passed by
  // value.
  const bool byValue = !type.optional && factsOf(type.kind).byValue;
  const std::string declared = byValue ? cppType(type) : "const " + cppType(type) + "&";
  return name.empty() ? declared : declared + " " + cppName(name);
}

std::vector<std::string> cppParams(const Method& method, bool named) {
  std::vector<std::string> list;
  for (const Param& param : method.params) {
    list.push_back(cppParam(param.type, named ? param.name : ""));
  }
  for (const Param& result : method.results) {
    // Results follow the parameters as pointers the method fills in.
    list.push_back(cppType(result.type) + "*" + (named ? " " + cppName(result.name) : ""));
  }
  return list;
}

std::vector<std::string> cppResults(const Method& method, bool named) {
  std::vector<std::string> list;
  for (const Param& result : method.results) {
    list.push_back(cppParam(result.type, named ? result.name : ""));
  }
  return list;
}

std::string cppAsyncDeclaration(const Method& method, const std::string& head,
                                const std::string& deadline, const std::string& tail,
                                size_t indent) {
  std::vector<std::string> params = cppParams(method, true), told;
  // Drops the result pointers that cppParams appended; the callback receives the results by value
  // instead.
  params.resize(method.params.size());
  told.push_back("::ovix::status_t " + unclaimed("status", method));
  for (const Param& result : method.results) {
    told.push_back(cppType(result.type) + " " + cppName(result.name));
  }
  std::string done = "std::function<void(";
  for (size_t i = 0; i < told.size(); ++i) done += (i == 0 ? "" : ", ") + told[i];
  std::vector<std::string> items = params;
  items.push_back(done + ")> ovix_done");
  items.push_back(deadline);
  // First tries wrapped()'s layout, then measures each line with `indent` added; find returning
  // npos is clamped to the text's size, so the last line is measured too.
  std::string text = wrapped(head, items, tail, indent);
  bool fits = true;
  for (size_t at = 0, end = 0; at < text.size(); at = end + 1) {
    end = std::min(text.find('\n', at), text.size());
    fits = fits && indent + end - at <= kColumns;
  }
  if (fits) return text;
  // Fallback: the parameters, the callback and the deadline each start lines four columns in.
  // `add` re-indents every line break inside a group, and wrapped gets indent + 4 so that it
  // measures widths from that column.
  text = head;
  const auto add = [&](const std::string& lines) {
    text += "\n    ";
    for (const char c : lines) text += c == '\n' ? std::string("\n    ") : std::string(1, c);
  };
  // A method without parameters skips its group, so the callback comes right after the head, as in
  // the test's gAsync.
  if (!params.empty()) add(wrapped("", params, ",", indent + 4));
  add(wrapped("std::function<void(", told, ")> ovix_done,", indent + 4));
  add(deadline + tail);
  return text;
}

std::string unclaimed(const std::string& name, const Method& method) {
  // Compares cppName of each parameter and result, so a parameter "status" makes the added name
  // ovix_status; a single prefix is enough because user names that start with ovix_ are refused.
  for (const auto* list : {&method.params, &method.results}) {
    for (const Param& param : *list) {
      if (cppName(param.name) == name) return "ovix_" + name;
    }
  }
  return name;
}

std::string asyncName(const Method& method) {
  return method.name + "Async";
}

std::string answerName(const Method& method) {
  std::string name = method.name;
  // Only an ASCII lowercase first letter is raised, so "_x" gives "_xAnswer".
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name + "Answer";
}

std::string cppValue(const Literal& literal, const Type& type) {
  if (literal.kind == Literal::Kind::kNull) return "std::nullopt";
  if (literal.kind == Literal::Kind::kBool) return literal.text;
  const KindFacts& facts = factsOf(type.kind);
  const Number number = numberOf(literal.text).value_or(Number{});
  const std::string digits = std::to_string(number.magnitude) + facts.suffix;
  // A zero magnitude drops the sign, so -0 is written "0".
  if (!number.negative || number.magnitude == 0) return digits;
  // The least value of a signed integer has no literal of its own: one more, less one.
  if (facts.least < 0 && number.magnitude == 0 - static_cast<uint64_t>(facts.least)) {
    return "(-" + std::to_string(number.magnitude - 1) + facts.suffix + " - 1)";
  }
  return "-" + digits;
}

void checkCppNames(const Definitions& definitions, std::vector<Diagnostic>* problems) {
  // Collecting into `found` means the sort below reorders only this check's diagnostics, not those
  // already in `problems`.
  std::vector<Diagnostic> found;
  NameCheck check(&found);
  // Shared by the whole file: each interface with its Stub and Proxy, and each record, must all be
  // distinct C++ types.
  std::map<std::string, std::string> types;  // the C++ types the file makes
  for (const Interface& interface : definitions.interfaces) {
    check.dotted(interface.at, interface.name);
    const std::string type = qualified(interface.name);
    check.distinct(&types, interface.at, interface.name, type);
    check.distinct(&types, interface.at, interface.name + "'s stub", type + "Stub");
    check.distinct(&types, interface.at, interface.name + "'s proxy", type + "Proxy");
    // Per interface: error constants (k plus the name), methods, and the Async and Answer names of
    // two-way methods share one class scope.
    std::map<std::string, std::string> members;
    std::set<std::string> constants;  // besides kMembers
    for (const Error& error : interface.errors) {
      check.distinct(&members, error.at, "the error " + error.name, "k" + error.name);
      constants.insert("k" + error.name);
    }
    // A parameter named like an answer class would hide it in the stub's code.
    for (const Method& method : interface.methods) {
      // Gathered before any method is checked, so a parameter of an early method is also tested
      // against the answer classes of later methods.
      if (!method.oneway) constants.insert(answerName(method));
    }
    const std::string own = lastPart(interface.name);  // and the stub and proxy of that name
    for (const Method& method : interface.methods) {
      check.word(method.at, method.name, true);
      const std::string name = cppName(method.name);
      // A method may not share a name with an inherited member, a name that method bodies use, or
      // the interface's own class, stub or proxy name.
      if (among(kMemberFunctions, name) || among(kMembers, name) || name == own ||
          name == own + "Stub" || name == own + "Proxy") {
        check.say(method.at, "a method cannot be called " + method.name +
                                 ": a stub or a proxy has one of that name");
      }
      check.distinct(&members, method.at, method.name, name);
      if (!method.oneway) {
        check.distinct(&members, method.at, method.name + "'s asynchronous call",
                       asyncName(method));
        check.distinct(&members, method.at, method.name + "'s answer class", answerName(method));
      }
      // Parameters and results share one map, because results become pointer parameters in the
      // same C++ list.
      std::map<std::string, std::string> params;
      for (const auto* list : {&method.params, &method.results}) {
        for (const Param& param : *list) {
          check.word(param.at, param.name, true);
          const std::string cpp = cppName(param.name);
          if (among(kMembers, cpp) || constants.count(cpp)) {
            check.say(param.at, "a parameter cannot be called " + param.name +
                                    ": a stub or a proxy has a member of that name");
          }
          check.distinct(&params, param.at, param.name, cpp);
        }
      }
    }
    // The description is built here only to measure it against kMaxDescriptionSize.
    const std::string description = describe(definitions, interface);
    if (description.size() > kMaxDescriptionSize) {
      check.say(interface.at, "the description of " + interface.name + " takes " +
                                  std::to_string(description.size()) + " bytes, more than " +
                                  std::to_string(kMaxDescriptionSize));
    }
  }
  for (const Record& record : definitions.records) {
    check.dotted(record.at, record.name);
    check.distinct(&types, record.at, record.name, qualified(record.name));
    // Seeded with the record's own name, so a field named like its struct is reported as clashing
    // with "the record's name".
    std::map<std::string, std::string> fields = {{lastPart(record.name), "the record's name"}};
    for (const Field& field : record.fields) {
      check.word(field.at, field.name, true);
      check.distinct(&fields, field.at, field.name, cppName(field.name));
    }
  }
  // Sorts by line, then column, so the output follows file order even though all interfaces are
  // checked before all records; a stable sort keeps diagnostics at the same position in the order
  // they were checked.
  std::stable_sort(found.begin(), found.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
  });
  problems->insert(problems->end(), found.begin(), found.end());
}

}  // namespace ovix::idl
