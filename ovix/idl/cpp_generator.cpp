// C++ from definitions: for each record a struct and its encodings, for each interface a stub (a
// LocalBinder that reads each request whole, calls a typed method and writes its results), a
// proxy and the description the stub serves. The code uses only the installed headers.
#include "cpp_generator.h"

#include <ovix/binder.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

namespace ovix::idl {
namespace {

// Words the generated code cannot use as names.
const std::set<std::string>& reservedWords() {
  static const std::set<std::string> words = {"alignas",       "alignof",     "and",
                                              "and_eq",        "asm",         "auto",
                                              "bitand",        "bitor",       "bool",
                                              "break",         "case",        "catch",
                                              "char",          "char8_t",     "char16_t",
                                              "char32_t",      "class",       "compl",
                                              "concept",       "const",       "consteval",
                                              "constexpr",     "constinit",   "const_cast",
                                              "continue",      "co_await",    "co_return",
                                              "co_yield",      "decltype",    "default",
                                              "delete",        "do",          "double",
                                              "dynamic_cast",  "else",        "enum",
                                              "explicit",      "export",      "extern",
                                              "false",         "float",       "for",
                                              "friend",        "goto",        "if",
                                              "inline",        "int",         "long",
                                              "mutable",       "namespace",   "new",
                                              "noexcept",      "not",         "not_eq",
                                              "nullptr",       "operator",    "or",
                                              "or_eq",         "private",     "protected",
                                              "public",        "register",    "reinterpret_cast",
                                              "requires",      "return",      "short",
                                              "signed",        "sizeof",      "static",
                                              "static_assert", "static_cast", "struct",
                                              "switch",        "template",    "this",
                                              "thread_local",  "throw",       "true",
                                              "try",           "typedef",     "typeid",
                                              "typename",      "union",       "unsigned",
                                              "using",         "virtual",     "void",
                                              "volatile",      "wchar_t",     "while",
                                              "xor",           "xor_eq",      "std"};
  return words;
}

// Members a stub or a proxy has already, which a method of the same name would hide or clash with.
const std::set<std::string>& memberNames() {
  static const std::set<std::string> names = {"sendTransaction",
                                              "sendTransactionWithin",
                                              "onTransaction",
                                              "onInterfaceQuery",
                                              "onDescriptionQuery",
                                              "interfaceName",
                                              "binder",
                                              "incStrong",
                                              "decStrong",
                                              "strongCount"};
  return names;
}

std::string lastPart(const std::string& dotted) {
  const size_t dot = dotted.rfind('.');
  return dot == std::string::npos ? dotted : dotted.substr(dot + 1);
}

std::string namespaceOf(const std::string& dotted) {
  const size_t dot = dotted.rfind('.');
  if (dot == std::string::npos) return "";
  std::string space = dotted.substr(0, dot);
  for (size_t at = space.find('.'); at != std::string::npos; at = space.find('.', at + 2)) {
    space.replace(at, 1, "::");
  }
  return space;
}

std::string cppName(const std::string& dotted) {
  const std::string space = namespaceOf(dotted);
  return "::" + (space.empty() ? "" : space + "::") + lastPart(dotted);
}

std::string cppType(const Type& type) {
  std::string base;
  switch (type.kind) {
    case Type::Kind::kBool:
      base = "bool";
      break;
    case Type::Kind::kI32:
      base = "int32_t";
      break;
    case Type::Kind::kU32:
      base = "uint32_t";
      break;
    case Type::Kind::kI64:
      base = "int64_t";
      break;
    case Type::Kind::kU64:
      base = "uint64_t";
      break;
    case Type::Kind::kF64:
      base = "double";
      break;
    case Type::Kind::kS16:
      base = "::ovix::String16";
      break;
    case Type::Kind::kBytes:
      base = "std::vector<uint8_t>";
      break;
    case Type::Kind::kArray:
      base = "std::vector<" + cppType(*type.item) + ">";
      break;
    case Type::Kind::kRecord:
      base = cppName(type.name);
      break;
    case Type::Kind::kInterface:
      // An object is its proxy, absent or not: an absent one is a proxy of no binder.
      return cppName(type.name) + "Proxy";
  }
  return type.optional ? "std::optional<" + base + ">" : base;
}

bool byValue(const Type& type) {
  return !type.optional && type.kind != Type::Kind::kS16 && type.kind != Type::Kind::kBytes &&
         type.kind != Type::Kind::kArray && type.kind != Type::Kind::kRecord &&
         type.kind != Type::Kind::kInterface;
}

// The call that writes `value` of `type` into the parcel `out`, or reads it from the reader `in`
// into `*target`: an object by the codec's own pair, which knows whether it may be absent.
std::string writeCall(const Type& type, const std::string& out, const std::string& value) {
  if (type.kind != Type::Kind::kInterface) return "ovixWrite(" + out + ", " + value + ")";
  return "::ovix::codec::ovixWriteObject(" + out + ", " + value + ", " +
         (type.optional ? "true" : "false") + ")";
}

std::string readCall(const Type& type, const std::string& in, const std::string& target) {
  if (type.kind != Type::Kind::kInterface) return "ovixRead(" + in + ", &" + target + ")";
  return "::ovix::codec::ovixReadObject(" + in + ", &" + target + ", " +
         (type.optional ? "true" : "false") + ")";
}

std::string paramDecl(const Param& param) {
  return byValue(param.type) ? cppType(param.type) + " " + param.name
                             : "const " + cppType(param.type) + "& " + param.name;
}

// A default as C++ writes the same value of `type`.
std::string cppValue(const Literal& literal, const Type& type) {
  if (literal.kind == Literal::Kind::kNull) return "std::nullopt";
  if (literal.kind == Literal::Kind::kBool) return literal.text;
  const Number number = numberOf(literal.text).value_or(Number{});
  const bool negative = number.negative;
  const unsigned long long magnitude = number.magnitude;
  const std::string text = std::to_string(magnitude);
  switch (type.kind) {
    case Type::Kind::kF64:
      return (negative ? "-" : "") + text + ".0";
    case Type::Kind::kU32:
      return text + "u";
    case Type::Kind::kU64:
      return text + "ull";
    default: {
      const std::string suffix = type.kind == Type::Kind::kI64 ? "LL" : "";
      // The most negative value has no literal of its own: one more, less one.
      const unsigned long long most = type.kind == Type::Kind::kI64 ? 1ull << 63 : 1ull << 31;
      if (negative && magnitude == most) {
        return "(-" + std::to_string(magnitude - 1) + suffix + " - 1)";
      }
      return (negative && magnitude > 0 ? "-" : "") + text + suffix;
    }
  }
}

// `text` as a C++ string literal, a line to a piece; bytes past ASCII as octal escapes.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n\"\n    \"";
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Opens and closes namespaces as the declarations written go from one to the next.
class Namespaces {
 public:
  explicit Namespaces(std::string* out) : out_(out) {}
  void enter(const std::string& space) {
    if (space == current_) return;
    leave();
    if (!space.empty()) *out_ += "namespace " + space + " {\n\n";
    current_ = space;
  }
  void leave() {
    if (!current_.empty()) *out_ += "}  // namespace " + current_ + "\n\n";
    current_.clear();
  }

 private:
  std::string* out_;
  std::string current_;
};

// The records in an order in which each comes after those its fields hold.
std::vector<const Record*> inDependencyOrder(const Definitions& definitions) {
  std::vector<const Record*> order;
  std::set<std::string> placed;
  std::function<void(const Record&)> place = [&](const Record& record) {
    if (!placed.insert(record.name).second) return;
    for (const Field& field : record.fields) {
      const Type* type = &field.type;
      while (type->kind == Type::Kind::kArray) type = type->item.get();
      if (type->kind == Type::Kind::kRecord) place(*definitions.record(type->name));
    }
    order.push_back(&record);
  };
  for (const Record& record : definitions.records) place(record);
  return order;
}

// The interfaces whose objects the definitions pass or return, each once, in the order met.
std::vector<std::string> objectInterfaces(const Definitions& definitions) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const Interface& interface : definitions.interfaces) {
    for (const Method& method : interface.methods) {
      for (const auto* list : {&method.params, &method.results}) {
        for (const Param& param : *list) {
          if (param.type.kind == Type::Kind::kInterface && seen.insert(param.type.name).second) {
            names.push_back(param.type.name);
          }
        }
      }
    }
  }
  return names;
}

std::string methodParams(const Method& method, bool withLimit) {
  std::string text;
  for (const Param& param : method.params) text += (text.empty() ? "" : ", ") + paramDecl(param);
  for (const Param& result : method.results) {
    text += (text.empty() ? "" : ", ") + cppType(result.type) + "* " + result.name;
  }
  if (withLimit) text += (text.empty() ? "" : ", ") + std::string("int ovix_timeoutMs");
  return text;
}

void writeRecordHeader(const Record& record, std::string* out) {
  writeDoc(record.doc, "", out);
  const std::string name = lastPart(record.name);
  *out += "struct " + name + " {\n";
  for (const Field& field : record.fields) {
    writeDoc(field.doc, "  ", out);
    *out += "  " + cppType(field.type) + " " + field.name;
    *out += field.value ? " = " + cppValue(*field.value, field.type) : "{}";
    *out += ";\n";
  }
  *out += "\n  bool operator==(const " + name + "&) const = default;\n};\n";
  *out += "::ovix::status_t ovixWrite(::ovix::Parcel* out, const " + name + "& value);\n";
  *out += "::ovix::status_t ovixRead(::ovix::ParcelReader& in, " + name + "* value);\n\n";
}

void writeRecordSource(const Record& record, std::string* out) {
  const std::string name = lastPart(record.name);
  *out += "::ovix::status_t ovixWrite(::ovix::Parcel* out, const " + name + "& value) {\n" +
          "  using ::ovix::codec::ovixWrite;\n  ::ovix::status_t status = ::ovix::kOk;\n";
  for (const Field& field : record.fields) {
    *out += "  if (status == ::ovix::kOk) status = ovixWrite(out, value." + field.name + ");\n";
  }
  *out += "  return status;\n}\n\n";
  *out += "::ovix::status_t ovixRead(::ovix::ParcelReader& in, " + name + "* value) {\n" +
          "  using ::ovix::codec::ovixRead;\n  ::ovix::status_t status = ::ovix::kOk;\n";
  for (const Field& field : record.fields) {
    *out += "  if (status == ::ovix::kOk) status = ovixRead(in, &value->" + field.name + ");\n";
  }
  *out += "  return status;\n}\n\n";
}

void writeInterfaceHeader(const Interface& interface, std::string* out) {
  const std::string name = lastPart(interface.name);
  writeDoc(interface.doc, "", out);
  *out += "class " + name + "Stub : public ::ovix::LocalBinder {\n public:\n";
  for (const Error& error : interface.errors) {
    writeDoc(error.doc, "  ", out);
    *out += "  static constexpr ::ovix::status_t k" + error.name + " = " +
            std::to_string(error.number) + ";\n";
  }
  *out += "  // The interface's name, its description and the description's fingerprint.\n";
  *out += "  static const char kInterfaceName[];\n  static const char kDescription[];\n";
  *out += "  static const uint64_t kFingerprint;\n\n";
  *out += "  " + name + "Stub();\n\n";
  for (const Method& method : interface.methods) {
    writeDoc(method.doc, "  ", out);
    *out += "  virtual ::ovix::status_t " + method.name + "(" + methodParams(method, false) +
            ") = 0;\n";
  }
  *out +=
      "\n protected:\n  ::ovix::status_t onTransaction(uint32_t code, const ::ovix::Parcel& "
      "data, ::ovix::Parcel* reply,\n                                 uint32_t flags) final;\n"
      "  ::ovix::status_t onDescriptionQuery(::ovix::Parcel* reply) final;\n};\n\n";
  writeDoc(interface.doc, "", out);
  const std::string proxy = name + "Proxy";
  *out +=
      "class " + proxy + " {\n public:\n  " + proxy + "() = default;\n  explicit " + proxy +
      "(::ovix::sp<::ovix::IBinder> binder) : binder_(std::move(binder)) {}\n" +
      "  const ::ovix::sp<::ovix::IBinder>& binder() const { return binder_; }\n" +
      "  // Proxies of the same object are equal, and order alike, so that they can be kept in\n" +
      "  // lists and sets.\n" + "  friend bool operator==(const " + proxy + "& a, const " + proxy +
      "& b) {\n    return a.binder_.get() == b.binder_.get();\n  }\n" +
      "  friend std::strong_ordering operator<=>(const " + proxy + "& a, const " + proxy +
      "& b) {\n    return std::compare_three_way()(a.binder_.get(), b.binder_.get());\n  }\n\n";
  for (const Method& method : interface.methods) {
    writeDoc(method.doc, "  ", out);
    *out += "  ::ovix::status_t " + method.name + "(" + methodParams(method, false) + ") const;\n";
    *out +=
        "  ::ovix::status_t " + method.name + "Within(" + methodParams(method, true) + ") const;\n";
  }
  *out += "\n private:\n  ::ovix::sp<::ovix::IBinder> binder_;\n};\n\n";
}

void writeInterfaceSource(const Definitions& definitions, const Interface& interface,
                          std::string* out) {
  const std::string name = lastPart(interface.name);
  const std::string stub = name + "Stub";
  const std::string description = describe(definitions, interface);
  *out += "const char " + stub + "::kInterfaceName[] = \"" + interface.name + "\";\n";
  *out += "const char " + stub + "::kDescription[] =\n    " + literal(description) + ";\n";
  *out += "const uint64_t " + stub + "::kFingerprint = 0x" + fingerprint(description) + "u;\n\n";
  *out += stub + "::" + stub + "() : ::ovix::LocalBinder(::ovix::String16(kInterfaceName)) {}\n\n";
  *out += "::ovix::status_t " + stub + "::onDescriptionQuery(::ovix::Parcel* ovix_reply) {\n" +
          "  const ::ovix::status_t ovix_status = ovix_reply->writeByteArray(\n" +
          "      reinterpret_cast<const uint8_t*>(kDescription), sizeof kDescription - 1);\n" +
          "  return ovix_status == ::ovix::kOk ? ovix_reply->writeUint64(kFingerprint) : " +
          "ovix_status;\n}\n\n";

  *out += "::ovix::status_t " + stub + "::onTransaction(uint32_t ovix_code, " +
          "const ::ovix::Parcel& ovix_data,\n    ::ovix::Parcel* ovix_reply, uint32_t) {\n" +
          "  using ::ovix::codec::ovixRead;\n  using ::ovix::codec::ovixWrite;\n" +
          "  ::ovix::Parcel ovix_spare;\n  if (ovix_reply == nullptr) ovix_reply = &ovix_spare;\n" +
          "  ::ovix::ParcelReader ovix_in(ovix_data);\n" +
          "  ::ovix::status_t ovix_status = ovix_in.enforceInterface(interfaceName());\n" +
          "  if (ovix_status != ::ovix::kOk) return ovix_status;\n  switch (ovix_code) {\n";
  for (const Method& method : interface.methods) {
    *out += "    case " + std::to_string(method.code) + ": {\n";
    std::string args;
    for (const Param& param : method.params) {
      const std::string local = "ovix_arg_" + param.name;
      *out += "      " + cppType(param.type) + " " + local + "{};\n";
      *out += "      if (" + readCall(param.type, "ovix_in", local) +
              " != ::ovix::kOk) return ::ovix::kBadValue;\n";
      args += (args.empty() ? "" : ", ") + local;
    }
    *out += "      if (ovix_in.available() != 0) return ::ovix::kBadValue;\n";
    for (const Param& result : method.results) {
      const std::string local = "ovix_result_" + result.name;
      *out += "      " + cppType(result.type) + " " + local + "{};\n";
      args += (args.empty() ? "&" : ", &") + local;
    }
    *out += "      if ((ovix_status = " + method.name + "(" + args +
            ")) != ::ovix::kOk) return ovix_status;\n";
    for (const Param& result : method.results) {
      *out += "      if ((ovix_status = " +
              writeCall(result.type, "ovix_reply", "ovix_result_" + result.name) +
              ") != ::ovix::kOk) {\n        return ovix_status;\n      }\n";
    }
    *out += "      return ::ovix::kOk;\n    }\n";
  }
  *out += "    default:\n      return ::ovix::kUnknownTransaction;\n  }\n}\n\n";

  const std::string proxy = name + "Proxy";
  for (const Method& method : interface.methods) {
    std::string args;
    for (const Param& param : method.params) args += (args.empty() ? "" : ", ") + param.name;
    for (const Param& result : method.results) args += (args.empty() ? "" : ", ") + result.name;
    *out += "::ovix::status_t " + proxy + "::" + method.name + "(" + methodParams(method, false) +
            ") const {\n  return " + method.name + "Within(" + args + (args.empty() ? "" : ", ") +
            "0);\n}\n\n";
    *out += "::ovix::status_t " + proxy + "::" + method.name + "Within(" +
            methodParams(method, true) + ") const {\n" +
            "  using ::ovix::codec::ovixRead;\n  using ::ovix::codec::ovixWrite;\n" +
            "  if (binder_ == nullptr) return ::ovix::kDeadObject;\n" +
            "  static const ::ovix::String16 ovix_token(" + stub + "::kInterfaceName);\n" +
            "  ::ovix::Parcel ovix_request;\n" +
            "  ::ovix::status_t ovix_status = ovix_request.writeInterfaceToken(ovix_token);\n";
    for (const Param& param : method.params) {
      *out += "  if (ovix_status == ::ovix::kOk) ovix_status = " +
              writeCall(param.type, "&ovix_request", param.name) + ";\n";
    }
    *out += "  if (ovix_status != ::ovix::kOk) return ovix_status;\n";
    const std::string flags = method.oneway ? "::ovix::kFlagOneWay" : "0";
    const std::string code = std::to_string(method.code);
    *out +=
        "  ::ovix::Parcel ovix_reply;\n  ovix_status =\n      ovix_timeoutMs > 0\n"
        "          ? binder_->sendTransactionWithin(" +
        code + ", ovix_request, &ovix_reply, " + flags +
        ", ovix_timeoutMs)\n          : binder_->sendTransaction(" + code +
        ", ovix_request, &ovix_reply, " + flags + ");\n" +
        "  if (ovix_status != ::ovix::kOk) return ovix_status;\n";
    if (method.oneway) {
      *out += "  return ::ovix::kOk;\n}\n\n";
      continue;
    }
    *out += "  ::ovix::ParcelReader ovix_in(ovix_reply);\n";
    for (const Param& result : method.results) {
      const std::string local = "ovix_result_" + result.name;
      *out += "  " + cppType(result.type) + " " + local + "{};\n";
      *out += "  if (" + readCall(result.type, "ovix_in", local) +
              " != ::ovix::kOk) return ::ovix::kBadValue;\n";
    }
    *out += "  if (ovix_in.available() != 0) return ::ovix::kBadValue;\n";
    for (const Param& result : method.results) {
      *out += "  if (" + result.name + " != nullptr) *" + result.name +
              " = std::move(ovix_result_" + result.name + ");\n";
    }
    *out += "  return ::ovix::kOk;\n}\n\n";
  }
}

// What C++ cannot take as it stands: names that are its own words or the generated code's.
void checkNames(const Definitions& definitions, std::vector<Diagnostic>* problems) {
  const auto word = [&](Position at, const std::string& name) {
    if (reservedWords().count(name) || name.rfind("ovix_", 0) == 0) {
      problems->push_back({at, name + " cannot name anything in C++ code"});
    }
  };
  const auto dotted = [&](Position at, const std::string& name) {
    size_t start = 0;
    for (size_t dot = name.find('.');; dot = name.find('.', start)) {
      word(at, name.substr(start, dot == std::string::npos ? dot : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  };
  for (const Interface& interface : definitions.interfaces) {
    dotted(interface.at, interface.name);
    std::set<std::string> methods;
    for (const Method& method : interface.methods) methods.insert(method.name);
    for (const Method& method : interface.methods) {
      word(method.at, method.name);
      if (memberNames().count(method.name)) {
        problems->push_back({method.at, "a method cannot be called " + method.name +
                                            ": a stub or a proxy has one of that name"});
      }
      if (method.name.size() > 6 && method.name.ends_with("Within") &&
          methods.count(method.name.substr(0, method.name.size() - 6))) {
        problems->push_back({method.at, method.name + " is the name of " +
                                            method.name.substr(0, method.name.size() - 6) +
                                            "'s form with a time limit"});
      }
      for (const auto* list : {&method.params, &method.results}) {
        for (const Param& param : *list) word(param.at, param.name);
      }
    }
    const std::string description = describe(definitions, interface);
    if (description.size() > ::ovix::kMaxDescriptionSize) {
      problems->push_back({interface.at, "the description of " + interface.name + " takes " +
                                             std::to_string(description.size()) +
                                             " bytes, more than " +
                                             std::to_string(::ovix::kMaxDescriptionSize)});
    }
  }
  for (const Record& record : definitions.records) {
    dotted(record.at, record.name);
    for (const Field& field : record.fields) word(field.at, field.name);
  }
  std::stable_sort(
      problems->begin(), problems->end(), [](const Diagnostic& a, const Diagnostic& b) {
        return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
      });
}

}  // namespace

GeneratedCpp generateCpp(const Definitions& definitions, const std::string& baseName,
                         const std::string& fileName, std::vector<Diagnostic>* problems) {
  problems->clear();
  checkNames(definitions, problems);
  GeneratedCpp files;
  if (!problems->empty()) return files;
  const std::string banner = "// Generated by ovix-idl from " + fileName + ". Do not edit.\n";
  std::string& h = files.header;
  h = banner + "#pragma once\n\n#include <compare>\n#include <cstdint>\n#include <optional>\n" +
      "#include <utility>\n#include <vector>\n\n#include <ovix/binder.h>\n" +
      "#include <ovix/interface_codec.h>\n#include <ovix/parcel.h>\n#include <ovix/string16.h>\n\n";
  Namespaces headerSpaces(&h);
  // A stub or a proxy may name the proxy of an interface declared after it, or its own.
  for (const std::string& used : objectInterfaces(definitions)) {
    headerSpaces.enter(namespaceOf(used));
    h += "class " + lastPart(used) + "Proxy;\n\n";
  }
  for (const Record* record : inDependencyOrder(definitions)) {
    headerSpaces.enter(namespaceOf(record->name));
    writeRecordHeader(*record, &h);
  }
  for (const Interface& interface : definitions.interfaces) {
    headerSpaces.enter(namespaceOf(interface.name));
    writeInterfaceHeader(interface, &h);
  }
  headerSpaces.leave();

  std::string& cpp = files.source;
  cpp = banner + "#include \"" + baseName + ".h\"\n\n";
  Namespaces sourceSpaces(&cpp);
  for (const Record* record : inDependencyOrder(definitions)) {
    sourceSpaces.enter(namespaceOf(record->name));
    writeRecordSource(*record, &cpp);
  }
  for (const Interface& interface : definitions.interfaces) {
    sourceSpaces.enter(namespaceOf(interface.name));
    writeInterfaceSource(definitions, interface, &cpp);
  }
  sourceSpaces.leave();
  return files;
}

}  // namespace ovix::idl
