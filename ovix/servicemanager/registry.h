// The service manager's table of names: which connection holds which name, and the handle its
// host gave the binder behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <ovix/service_name.h>
#include <ovix/status.h>
#include <ovix/string16.h>

namespace ovix::servicemanager {

using PeerId = uint64_t;

class Registry {
 public:
  struct Entry {
    PeerId owner = 0;
    uint32_t handle = 0;
  };

  explicit Registry(size_t maxNames) : maxNames_(maxNames) {}

  // Records `name` for `owner`. A name the same owner already holds is accepted again (with its
  // new handle). kBadValue: not a valid name; kAlreadyExists: another owner holds it;
  // kLimitExceeded: full.
  status_t add(const String16& name, PeerId owner, uint32_t handle = 0);
  std::optional<PeerId> find(const String16& name) const;
  const Entry* entry(const String16& name) const;
  // Gives a registered name to another owner.
  void transfer(const String16& name, PeerId owner, uint32_t handle = 0);
  // Drops every name `owner` holds (copied to `dropped`, in listing order, when given); returns
  // how many. Costs that owner's names only.
  size_t dropOwner(PeerId owner, std::vector<String16>* dropped = nullptr);
  size_t namesOf(PeerId owner) const;

  // Names after `after` (all names when absent) in ascending code-unit order, as many as fit in
  // `maxBytes` (at least one), each costing its encoded string and `extra` bytes; `more` tells
  // whether any are left after them.
  std::vector<const String16*> page(const std::optional<String16>& after, size_t maxBytes,
                                    bool* more, size_t extra = 0) const;
  // The same, of the names `owner` holds only.
  std::vector<const String16*> pageOf(PeerId owner, const std::optional<String16>& after,
                                      size_t maxBytes, bool* more, size_t extra = 0) const;

  size_t size() const { return entries_.size(); }

 private:
  // Names by their text, through pointers: any lookup takes the text itself.
  struct ByName {
    using is_transparent = void;
    bool operator()(const String16* a, const String16* b) const { return *a < *b; }
    bool operator()(const String16* a, const String16& b) const { return *a < b; }
    bool operator()(const String16& a, const String16* b) const { return a < *b; }
  };

  const size_t maxNames_;
  std::map<String16, Entry> entries_;  // ordered by code units, which is the listing order
  // Each owner's names in listing order, pointing at the keys of entries_ (stable for a node's
  // life), so that a page of one owner's names costs that page, however many it holds.
  std::unordered_map<PeerId, std::set<const String16*, ByName>> byOwner_;
};

}  // namespace ovix::servicemanager
