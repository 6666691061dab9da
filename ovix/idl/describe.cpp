// Descriptions: an interface and what it uses (records, and the interfaces of the objects it passes
// and returns), written back as a definition file in one canonical form, so that a service, a file
// and a client agree on the text to the byte.
#include <cstdio>
#include <set>

#include "definitions.h"

namespace ovix::idl {
namespace {

std::string list(const std::vector<Param>& params) {
  std::string text = "(";
  for (const Param& param : params) {
    if (text.size() > 1) text += ", ";
    text += param.name + ": " + spell(param.type);
  }
  return text + ")";
}

// Adds what `type` names to `used`: an interface (whose own methods are walked later), or a
// record and what its fields name in turn, each once, in the order they are first met.
void collect(const Definitions& definitions, const Type& type, Used* used,
             std::set<std::string>* seen) {
  if (type.kind == Type::Kind::kArray) return collect(definitions, *type.item, used, seen);
  if (type.kind == Type::Kind::kInterface) {
    const Interface* interface = definitions.interface(type.name);
    if (interface && seen->insert(type.name).second) used->interfaces.push_back(interface);
    return;
  }
  if (type.kind != Type::Kind::kRecord || !seen->insert(type.name).second) return;
  const Record* record = definitions.record(type.name);
  if (!record) return;
  used->records.push_back(record);
  for (const Field& field : record->fields) collect(definitions, field.type, used, seen);
}

void writeInterface(const Interface& interface, std::string* out) {
  writeDoc(interface.doc, "", out);
  *out += "interface " + interface.name + " {\n";
  for (const Method& method : interface.methods) {
    writeDoc(method.doc, "    ", out);
    *out += std::string("    ") + (method.oneway ? "oneway " : "") + std::to_string(method.code) +
            ": " + method.name + list(method.params);
    if (!method.results.empty()) *out += " -> " + list(method.results);
    *out += "\n";
  }
  for (const Error& error : interface.errors) {
    writeDoc(error.doc, "    ", out);
    *out += "    error " + error.name + " = " + std::to_string(error.number) + "\n";
  }
  *out += "}\n";
}

// Interfaces, then records, a blank line between two declarations.
std::string write(const Used& declarations) {
  std::string out;
  for (const Interface* interface : declarations.interfaces) {
    if (!out.empty()) out += "\n";
    writeInterface(*interface, &out);
  }
  for (const Record* record : declarations.records) {
    if (!out.empty()) out += "\n";
    writeDoc(record->doc, "", &out);
    out += "record " + record->name + " {\n";
    for (const Field& field : record->fields) {
      writeDoc(field.doc, "    ", &out);
      out += "    " + field.name + ": " + spell(field.type);
      if (field.value) out += " = " + field.value->text;
      out += "\n";
    }
    out += "}\n";
  }
  return out;
}

}  // namespace

void writeDoc(const std::string& doc, const std::string& indent, std::string* out) {
  if (doc.empty()) return;
  size_t start = 0;
  for (;;) {
    const size_t end = doc.find('\n', start);
    const std::string line = doc.substr(start, end == std::string::npos ? end : end - start);
    *out += indent + (line.empty() ? "//" : "// " + line) + "\n";
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

Used usedBy(const Definitions& definitions, const Interface& interface) {
  Used used;
  std::set<std::string> seen = {interface.name};
  used.interfaces.push_back(&interface);
  // The list grows while it is walked: each interface met is walked in its turn, once.
  for (size_t i = 0; i < used.interfaces.size(); ++i) {
    for (const Method& method : used.interfaces[i]->methods) {
      for (const std::vector<Param>* params : {&method.params, &method.results}) {
        for (const Param& param : *params) collect(definitions, param.type, &used, &seen);
      }
    }
  }
  return used;
}

std::string describe(const Definitions& definitions, const Interface& interface) {
  return write(usedBy(definitions, interface));
}

std::string describeAll(const Definitions& definitions) {
  Used all;
  for (const Interface& interface : definitions.interfaces) all.interfaces.push_back(&interface);
  for (const Record& record : definitions.records) all.records.push_back(&record);
  return write(all);
}

std::string fingerprint(std::string_view description) {
  uint64_t hash = 0xcbf29ce484222325;  // 64-bit FNV-1a
  for (const char c : description) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace ovix::idl
