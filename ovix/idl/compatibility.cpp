// Comparing two versions of definitions for what breaks code built against the older: the bytes a
// method's request and reply carry, its code and whether it replies, and the numbers of errors.
// Names of parameters and fields are not on the wire, so renaming one breaks nothing.
#include "compatibility.h"

#include <map>
#include <set>

namespace ovix::idl {
namespace {

class Comparison {
 public:
  Comparison(const Definitions& before, const Definitions& after)
      : before_(before), after_(after) {}

  std::vector<std::string> run(const std::vector<const Interface*>& pairs) {
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) interfaces(*pairs[i], *pairs[i + 1]);
    return std::move(breaks_);
  }

  void interfaces(const Interface& old, const Interface& now) {
    std::map<uint32_t, const Method*> byCode;
    std::map<std::string, const Method*> byName;
    for (const Method& method : now.methods) {
      byCode[method.code] = &method;
      byName[method.name] = &method;
    }
    for (const Method& method : old.methods) {
      const std::string where = old.name + "." + method.name;
      const auto sameCode = byCode.find(method.code);
      if (sameCode == byCode.end()) {
        const auto moved = byName.find(method.name);
        say(moved == byName.end()
                ? where + ": the method is removed"
                : where + ": its code changes from " + std::to_string(method.code) + " to " +
                      std::to_string(moved->second->code));
        continue;
      }
      const Method& next = *sameCode->second;
      if (next.name != method.name) {
        say(old.name + ": code " + std::to_string(method.code) + " is " + method.name +
            ", and becomes " + next.name);
      }
      if (next.oneway != method.oneway) {
        say(where + (method.oneway ? ": it is no longer oneway" : ": it becomes oneway"));
      }
      lists(where, "parameter", method.params, next.params);
      lists(where, "result", method.results, next.results);
    }
    std::map<int32_t, std::string> numbers;
    std::map<std::string, int32_t> names;
    for (const Error& error : now.errors) {
      numbers[error.number] = error.name;
      names[error.name] = error.number;
    }
    for (const Error& error : old.errors) {
      const auto reused = numbers.find(error.number);
      if (reused != numbers.end() && reused->second != error.name) {
        say(old.name + ": error number " + std::to_string(error.number) + " is " + error.name +
            ", and becomes " + reused->second);
      } else if (const auto moved = names.find(error.name);
                 moved != names.end() && moved->second != error.number) {
        say(old.name + ": the error " + error.name + " changes from " +
            std::to_string(error.number) + " to " + std::to_string(moved->second));
      }
    }
  }

 private:
  // Parameters, results or fields, compared in order: each side's bytes follow the order alone.
  void lists(const std::string& where, const std::string& what, const std::vector<Field>& old,
             const std::vector<Field>& now) {
    const size_t common = std::min(old.size(), now.size());
    for (size_t i = 0; i < common; ++i) {
      const std::string oldType = spell(old[i].type), newType = spell(now[i].type);
      if (!sameBytes(old[i].type, now[i].type)) {
        say(where + ": the " + what + " " + old[i].name + " changes from " + oldType + " to " +
            newType);
      }
    }
    for (size_t i = common; i < old.size(); ++i) {
      say(where + ": the " + what + " " + old[i].name + " is removed");
    }
    for (size_t i = common; i < now.size(); ++i) {
      say(where + ": a " + what + " " + now[i].name + " is added");
    }
  }

  // Whether values of the two types are written alike as far as their kinds go. Two records are
  // compared field by field where they are first met, and what differs is told there, once. An
  // object is a reference on the wire whatever its interface, but calls to it carry the
  // interface's name: another interface breaks, as renaming one does. (The interfaces themselves
  // are compared as every interface of the files is.)
  bool sameBytes(const Type& old, const Type& now) {
    if (old.kind != now.kind || old.optional != now.optional) return false;
    if (old.kind == Type::Kind::kArray) return sameBytes(*old.item, *now.item);
    if (old.kind == Type::Kind::kInterface) return old.name == now.name;
    if (old.kind != Type::Kind::kRecord) return true;
    if (compared_.insert(old.name + "\n" + now.name).second) {
      const Record* before = before_.record(old.name);
      const Record* after = after_.record(now.name);
      if (before && after) lists("record " + before->name, "field", before->fields, after->fields);
    }
    return true;
  }

  void say(std::string line) { breaks_.push_back(std::move(line)); }

  const Definitions& before_;
  const Definitions& after_;
  std::set<std::string> compared_;
  std::vector<std::string> breaks_;
};

}  // namespace

std::vector<std::string> incompatibilities(const Definitions& before, const Definitions& after) {
  std::vector<std::string> removed;
  std::vector<const Interface*> pairs;
  for (const Interface& old : before.interfaces) {
    const Interface* now = nullptr;
    for (const Interface& candidate : after.interfaces) {
      if (candidate.name == old.name) now = &candidate;
    }
    // One interface on each side is the same interface, whatever its name became.
    if (!now && before.interfaces.size() == 1 && after.interfaces.size() == 1) {
      now = &after.interfaces[0];
    }
    if (!now) {
      removed.push_back("the interface " + old.name + " is removed");
      continue;
    }
    if (now->name != old.name) {
      removed.push_back("the interface " + old.name + " becomes " + now->name +
                        ": requests carry its name");
    }
    pairs.push_back(&old);
    pairs.push_back(now);
  }
  std::vector<std::string> breaks = Comparison(before, after).run(pairs);
  removed.insert(removed.end(), breaks.begin(), breaks.end());
  return removed;
}

std::vector<std::string> incompatibilitiesOf(const Definitions& before, const Definitions& after) {
  std::vector<const Interface*> pairs;
  for (const Interface& old : before.interfaces) {
    if (const Interface* now = after.interface(old.name)) {
      pairs.push_back(&old);
      pairs.push_back(now);
    }
  }
  return Comparison(before, after).run(pairs);
}

}  // namespace ovix::idl
