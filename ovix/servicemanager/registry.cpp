#include "registry.h"

#include <ovix/service_name.h>

#include "coding.h"

namespace ovix::servicemanager {

status_t Registry::add(const String16& name, PeerId owner, uint32_t handle) {
  if (!isValidServiceName(name)) return kBadValue;
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    if (it->second.owner != owner) return kAlreadyExists;
    it->second.handle = handle;
    return kOk;
  }
  if (entries_.size() >= maxNames_) return kLimitExceeded;
  it = entries_.emplace(name, Entry{owner, handle}).first;
  byOwner_[owner].insert(&it->first);
  return kOk;
}

std::optional<PeerId> Registry::find(const String16& name) const {
  const Entry* found = entry(name);
  if (!found) return std::nullopt;
  return found->owner;
}

const Registry::Entry* Registry::entry(const String16& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void Registry::transfer(const String16& name, PeerId owner, uint32_t handle) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  auto previous = byOwner_.find(it->second.owner);
  if (previous != byOwner_.end()) {
    previous->second.erase(&it->first);
    if (previous->second.empty()) byOwner_.erase(previous);
  }
  it->second = Entry{owner, handle};
  byOwner_[owner].insert(&it->first);
}

size_t Registry::dropOwner(PeerId owner) {
  auto names = byOwner_.find(owner);
  if (names == byOwner_.end()) return 0;
  const size_t count = names->second.size();
  // Erased by iterator: the key itself is what `name` points at.
  for (const String16* name : names->second) entries_.erase(entries_.find(*name));
  byOwner_.erase(names);
  return count;
}

size_t Registry::namesOf(PeerId owner) const {
  auto names = byOwner_.find(owner);
  return names == byOwner_.end() ? 0 : names->second.size();
}

std::vector<const String16*> Registry::page(const std::optional<String16>& after, size_t maxBytes,
                                            bool* more) const {
  std::vector<const String16*> names;
  auto it = after ? entries_.upper_bound(*after) : entries_.begin();
  size_t bytes = 0;
  for (; it != entries_.end(); ++it) {
    const size_t encoded = coding::encodedString16Size(it->first.size());
    if (!names.empty() && bytes + encoded > maxBytes) break;
    bytes += encoded;
    names.push_back(&it->first);
  }
  *more = it != entries_.end();
  return names;
}

}  // namespace ovix::servicemanager
