#include "checks.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <set>

namespace ovix::idl {
namespace {

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Whether `literal` is a value of `type`, as a field's default.
bool fits(const Literal& literal, const Type& type) {
  if (literal.kind == Literal::Kind::kNull) return type.optional;
  if (literal.kind == Literal::Kind::kBool) return type.kind == Type::Kind::kBool;
  const std::optional<Number> number = numberOf(literal.text);
  if (!number) return false;
  const auto within = [&](uint64_t mostPositive, uint64_t mostNegative) {
    return number->negative ? number->magnitude <= mostNegative : number->magnitude <= mostPositive;
  };
  switch (type.kind) {
    case Type::Kind::kI32:
      return within(INT32_MAX, uint64_t{1} << 31);
    case Type::Kind::kU32:
      return within(UINT32_MAX, 0);
    case Type::Kind::kI64:
      return within(INT64_MAX, uint64_t{1} << 63);
    case Type::Kind::kU64:
      return within(UINT64_MAX, 0);
    case Type::Kind::kF64:
      return true;
    default:
      return false;
  }
}

class Checker {
 public:
  Checker(const Definitions& definitions, std::vector<Diagnostic>* diagnostics)
      : definitions_(definitions), diagnostics_(diagnostics) {}

  void run() {
    std::set<std::string> declared;
    for (const Interface& interface : definitions_.interfaces) {
      if (!declared.insert(interface.name).second) twice(interface.at, interface.name);
      checkInterface(interface);
    }
    for (const Record& record : definitions_.records) {
      if (!declared.insert(record.name).second) twice(record.at, record.name);
      checkRecord(record);
    }
    checkCycles();
    if (found_.empty()) checkDepth();
    std::stable_sort(found_.begin(), found_.end(), [](const Diagnostic& a, const Diagnostic& b) {
      return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
    });
    diagnostics_->insert(diagnostics_->end(), found_.begin(), found_.end());
  }

 private:
  void checkInterface(const Interface& interface) {
    std::map<uint32_t, std::string> codes;
    std::set<std::string> names;
    for (const Method& method : interface.methods) {
      if (method.code >= kPlatformCodes) {
        say(method.at, "code " + hex(method.code) + " belongs to the platform (codes from " +
                           hex(kPlatformCodes) + " up)");
      } else if (method.code > kMostMethodCode) {
        say(method.at, "code " + hex(method.code) + " is past the last a method may have, " +
                           hex(kMostMethodCode));
      } else if (auto [it, added] = codes.emplace(method.code, method.name); !added) {
        say(method.at, "code " + std::to_string(method.code) + " is " + it->second + "'s already");
      }
      if (!names.insert(method.name).second) twice(method.at, method.name);
      if (method.oneway && !method.results.empty()) {
        say(method.at, "the oneway method " + method.name + " has results, which nobody reads");
      }
      std::set<std::string> params;
      for (const std::vector<Param>* list : {&method.params, &method.results}) {
        for (const Param& param : *list) {
          if (!params.insert(param.name).second) twice(param.at, param.name);
          checkType(param.at, param.type);
        }
      }
    }
    std::map<int32_t, std::string> numbers;
    for (const Error& error : interface.errors) {
      if (!names.insert(error.name).second) twice(error.at, error.name);
      if (auto [it, added] = numbers.emplace(error.number, error.name); !added) {
        say(error.at,
            "error number " + std::to_string(error.number) + " is " + it->second + "'s already");
      }
    }
  }

  void checkRecord(const Record& record) {
    std::set<std::string> names;
    for (const Field& field : record.fields) {
      if (!names.insert(field.name).second) twice(field.at, field.name);
      checkType(field.at, field.type);
      if (field.value && !fits(*field.value, field.type)) {
        say(field.value->at,
            "the default " + field.value->text + " is no value of " + spell(field.type));
      }
    }
    if (record.fields.empty()) say(record.at, "the record " + record.name + " has no fields");
  }

  // Each cycle of records that contain one another, told once, at the record where the search
  // came back to: one depth-first walk over all the records.
  void checkCycles() {
    std::map<std::string, int> state;  // absent: not yet met; 1: on the walk; 2: done
    std::vector<std::pair<const Record*, std::string>> walk;  // each record, and the field taken
    std::function<void(const Record&)> visit = [&](const Record& record) {
      state[record.name] = 1;
      for (const Field& field : record.fields) {
        const Type* type = &field.type;
        while (type->kind == Type::Kind::kArray) type = type->item.get();
        const Record* inner =
            type->kind == Type::Kind::kRecord ? definitions_.record(type->record) : nullptr;
        if (!inner) continue;
        walk.emplace_back(&record, field.name);
        if (state[inner->name] == 1) {
          size_t from = walk.size() - 1;
          while (walk[from].first != inner) --from;
          std::string through = inner->name;
          for (size_t i = from; i < walk.size(); ++i) through += " -> " + walk[i].second;
          say(inner->at, "the record " + inner->name + " contains itself (" + through + ")");
        } else if (state[inner->name] == 0) {
          visit(*inner);
        }
        walk.pop_back();
      }
      state[record.name] = 2;
    };
    for (const Record& record : definitions_.records) {
      if (state[record.name] == 0) visit(record);
    }
  }

  // Values nest no deeper than anything that reads them recursively can afford.
  void checkDepth() {
    std::map<std::string, int> known;
    for (const Record& record : definitions_.records) {
      if (definitions_.record(record.name) != &record) continue;  // declared twice: said already
      if (depth(record, &known) > kMostNesting) {
        say(record.at, "the record " + record.name + " nests values deeper than " +
                           std::to_string(kMostNesting));
      }
    }
  }

  void checkType(Position at, const Type& type) {
    if (type.kind == Type::Kind::kArray) checkType(at, *type.item);
    if (type.kind == Type::Kind::kRecord && !definitions_.record(type.record)) {
      say(at, "unknown type " + type.record);
    }
    const bool mayBeAbsent = type.kind == Type::Kind::kS16 || type.kind == Type::Kind::kBytes ||
                             type.kind == Type::Kind::kArray || type.kind == Type::Kind::kRecord;
    if (type.optional && !mayBeAbsent) {
      say(at, "a " + spell(type) + " cannot be absent: only text, bytes, arrays and records can");
    }
  }

  // How deeply values of `record` nest (records and arrays), once no record contains itself;
  // remembered, so that each record is measured once.
  int depth(const Record& record, std::map<std::string, int>* known) {
    if (auto it = known->find(record.name); it != known->end()) return it->second;
    int deepest = 1;
    for (const Field& field : record.fields) {
      int levels = 1;
      const Type* type = &field.type;
      for (; type->kind == Type::Kind::kArray; type = type->item.get()) ++levels;
      const Record* inner =
          type->kind == Type::Kind::kRecord ? definitions_.record(type->record) : nullptr;
      deepest = std::max(deepest, levels + (inner ? depth(*inner, known) : 0));
    }
    (*known)[record.name] = deepest;
    return deepest;
  }

  void twice(Position at, const std::string& name) { say(at, name + " is declared twice"); }
  void say(Position at, std::string message) { found_.push_back({at, std::move(message)}); }

  const Definitions& definitions_;
  std::vector<Diagnostic>* diagnostics_;
  std::vector<Diagnostic> found_;
};

}  // namespace

void check(const Definitions& definitions, std::vector<Diagnostic>* diagnostics) {
  Checker(definitions, diagnostics).run();
}

}  // namespace ovix::idl
