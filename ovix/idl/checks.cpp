/*
 * Finds the faults of a parsed definition file and reports them as diagnostics. A Checker first
 * checks each interface and then each record, and finally walks the graph of records that contain
 * records. Every fault is first collected in found_. run() then sorts what it found by line and
 * column and appends it to the caller's vector, so the output follows the order of the file
 * whichever check found each fault.
 */
#include "checks.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "type_kinds.h"

namespace ovix::idl {
namespace {

// Eight uppercase hex digits after 0x, so 255 gives 0x000000FF; the 10 characters and their
// terminator fit in 16.
std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Whether `literal` is a value of `type`, as a field's default.
bool fits(const Literal& literal, const Type& type) {
  // A null default fits only an optional type; a bool literal fits only a kind whose values are
  // bools.
  if (literal.kind == Literal::Kind::kNull) return type.optional;
  const KindFacts& facts = factsOf(type.kind);
  if (literal.kind == Literal::Kind::kBool) return facts.values == KindFacts::Values::kBool;
  // Any other literal must parse as a number. A real kind takes every number, an integer kind
  // checks the range below, and any other kind takes none.
  const std::optional<Number> number = numberOf(literal.text);
  if (!number) return false;
  if (facts.values == KindFacts::Values::kReal) return true;
  if (facts.values != KindFacts::Values::kInteger) return false;
  // The least is 0 or -(2^N): its magnitude as an unsigned number.
  const uint64_t mostNegative = 0 - static_cast<uint64_t>(facts.least);
  // If least is -2^31, the unsigned subtraction wraps to 2^31, so -2147483648 fits and -2147483649
  // does not; a positive number is held to most.
  return number->negative ? number->magnitude <= mostNegative : number->magnitude <= facts.most;
}

class Checker {
 public:
  Checker(const Definitions& definitions, std::vector<Diagnostic>* diagnostics)
      : definitions_(definitions), diagnostics_(diagnostics) {}

  void run() {
    // One set serves interfaces and records, so a record named like an interface is a duplicate
    // too.
    std::set<std::string> declared;
    for (const Interface& interface : definitions_.interfaces) {
      if (!declared.insert(interface.name).second) twice(interface.at, interface.name);
      checkInterface(interface);
    }
    for (const Record& record : definitions_.records) {
      if (!declared.insert(record.name).second) twice(record.at, record.name);
      checkRecord(record);
    }
    checkRecordGraph();
    // stable_sort keeps faults at the same position in the order they were found.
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
      // Codes at or past the platform's range are told first; only codes in range enter `codes`,
      // so a code out of range is never also reported as taken.
      if (method.code >= kPlatformCodes) {
        say(method.at, "code " + hex(method.code) + " belongs to the platform (codes from " +
                           hex(kPlatformCodes) + " up)");
      } else if (method.code > kMostMethodCode) {
        say(method.at, "code " + hex(method.code) + " is past the last a method may have, " +
                           hex(kMostMethodCode));
      } else if (auto [it, added] = codes.emplace(method.code, method.name); !added) {
        say(method.at, "code " + std::to_string(method.code) + " is " + it->second + "'s already");
      }
      // `names` also takes the errors below, so an error named like a method is declared twice.
      if (!names.insert(method.name).second) twice(method.at, method.name);
      if (method.oneway && !method.results.empty()) {
        say(method.at, "the oneway method " + method.name + " has results, which nobody reads");
      }
      // Parameters and results share one set: a result may not reuse a parameter's name.
      std::set<std::string> params;
      for (const std::vector<Param>* list : {&method.params, &method.results}) {
        for (const Param& param : *list) {
          if (!params.insert(param.name).second) twice(param.at, param.name);
          checkType(param.at, param.type, Place::kParam);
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
      checkType(field.at, field.type, Place::kField);
      // A default is checked only when one is written, and the fault is placed at the literal.
      if (field.value && !fits(*field.value, field.type)) {
        say(field.value->at,
            "the default " + field.value->text + " is no value of " + spell(field.type));
      }
    }
    if (record.fields.empty()) say(record.at, "the record " + record.name + " has no fields");
  }

  // One depth-first walk over the records, without recursion (a file may chain thousands of
  // them): each cycle of records that contain one another is told once, at the record where the
  // walk came back to; and where there is none, each record whose values nest deeper than anything
  // that reads them recursively can afford.
  void checkRecordGraph() {
    struct Step {
      const Record* record;
      size_t field;  // the next field to follow
    };
    // levels is 1 plus one for each array around the field's type. A field of an array of arrays
    // of a record R gives 3 and R.
    const auto innerOf = [this](const Field& field, int* levels) -> const Record* {
      *levels = 1;
      const Type* type = &field.type;
      for (; type->kind == Type::Kind::kArray; type = type->item.get()) ++*levels;
      return type->kind == Type::Kind::kRecord ? definitions_.record(type->name) : nullptr;
    };
    // operator[] makes an unseen record 0, so lookups below need no find.
    std::unordered_map<const Record*, int> state;  // 1: on the walk; 2: done
    std::unordered_map<const Record*, int> depth;  // of each record done
    std::vector<Step> walk;
    bool cycle = false;
    for (const Record& root : definitions_.records) {
      // Only the record that the name resolves to is walked, which skips a duplicate declaration;
      // a record finished from an earlier root is skipped too.
      if (definitions_.record(root.name) != &root || state[&root] != 0) continue;
      state[&root] = 1;
      walk.push_back({&root, 0});
      while (!walk.empty()) {
        const Record* record = walk.back().record;
        // Every field has been followed. The depth is the most over the fields of levels plus the
        // inner record's depth when that one is finished; an inner record still on the walk, as in
        // a cycle, adds nothing.
        if (walk.back().field == record->fields.size()) {
          int deepest = 1, levels = 0;
          for (const Field& field : record->fields) {
            const Record* inner = innerOf(field, &levels);
            deepest = std::max(deepest, levels + (inner && state[inner] == 2 ? depth[inner] : 0));
          }
          depth[record] = deepest;
          state[record] = 2;
          walk.pop_back();
          continue;
        }
        int levels = 0;
        // The field index moves on before the field is followed, so field - 1 below names the
        // field that was taken.
        const Record* inner = innerOf(record->fields[walk.back().field++], &levels);
        if (!inner) continue;
        if (state[inner] == 0) {
          state[inner] = 1;
          walk.push_back({inner, 0});
        } else if (state[inner] == 1) {
          // The inner record is on the walk: that is a cycle, and the path runs from its step to
          // the top. With A holding a field b of B, and B holding a field a of A, this reads "A ->
          // b -> a".
          size_t from = walk.size() - 1;
          while (walk[from].record != inner) --from;
          std::string through = inner->name;
          for (size_t i = from; i < walk.size(); ++i) {
            through += " -> " + walk[i].record->fields[walk[i].field - 1].name;
          }
          say(inner->at, "the record " + inner->name + " contains itself (" + through + ")");
          cycle = true;
        }
      }
    }
    // Nesting is judged only when no fault at all has been found, whether a cycle or any earlier
    // check.
    if (cycle || !found_.empty()) return;
    for (const Record& record : definitions_.records) {
      // A record that was never finished has a depth of 0 here and never passes the limit.
      if (definitions_.record(record.name) == &record && depth[&record] > kMostNesting) {
        say(record.at, "the record " + record.name + " nests values deeper than " +
                           std::to_string(kMostNesting));
      }
    }
  }

  // Where a type is written: an object travels as a parameter or a result alone, so that every
  // object a parcel carries is one the generated code hands over or takes as it stands.
  enum class Place { kParam, kField, kItem };

  void checkType(Position at, const Type& type, Place place) {
    // An array's item is checked as kItem, so an object inside an array is told even for a
    // parameter, at the same position.
    if (type.kind == Type::Kind::kArray) checkType(at, *type.item, Place::kItem);
    if (type.kind == Type::Kind::kRecord && !definitions_.record(type.name)) {
      say(at, "unknown type " + type.name);
    }
    if (type.kind == Type::Kind::kInterface && place != Place::kParam) {
      say(at, "an object of " + type.name + " cannot be " +
                  (place == Place::kField ? "a record's field" : "an array's item") +
                  ": objects are passed as parameters and results only");
    }
    // Whether a kind may be absent is taken from its KindFacts.
    if (type.optional && !factsOf(type.kind).mayBeAbsent) {
      say(at, "a " + spell(type) +
                  " cannot be absent: only text, bytes, arrays, records and objects can");
    }
  }

  void twice(Position at, const std::string& name) { say(at, name + " is declared twice"); }
  // Collects only; run() sorts what was collected and hands it over.
  void say(Position at, std::string message) { found_.push_back({at, std::move(message)}); }

  const Definitions& definitions_;
  std::vector<Diagnostic>* diagnostics_;
  std::vector<Diagnostic> found_;
};

}  // namespace

void check(const Definitions& definitions, std::vector<Diagnostic>* diagnostics) {
  // A temporary Checker does all the work in run().
  Checker(definitions, diagnostics).run();
}

}  // namespace ovix::idl
