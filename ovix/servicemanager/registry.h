// The service manager's table of names: which connection holds which name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <ovix/status.h>
#include <ovix/string16.h>

namespace ovix::servicemanager {

using PeerId = uint64_t;

class Registry {
 public:
  explicit Registry(size_t maxNames) : maxNames_(maxNames) {}

  // Records `name` for `owner`. A name the same owner already holds is accepted again.
  // kBadValue: empty or too long; kAlreadyExists: another owner holds it; kLimitExceeded: full.
  status_t add(const String16& name, PeerId owner);
  std::optional<PeerId> find(const String16& name) const;
  // Gives a registered name to another owner.
  void transfer(const String16& name, PeerId owner) { owners_[name] = owner; }
  // Drops every name `owner` holds; returns how many.
  size_t dropOwner(PeerId owner);

  // Names after `after` (all names when absent) in ascending code-unit order, as many as fit in
  // `maxBytes` of encoded strings (at least one); `more` tells whether any are left after them.
  std::vector<const String16*> page(const std::optional<String16>& after, size_t maxBytes,
                                    bool* more) const;

  size_t size() const { return owners_.size(); }

 private:
  const size_t maxNames_;
  std::map<String16, PeerId> owners_;  // ordered by code units, which is the listing order
};

}  // namespace ovix::servicemanager
