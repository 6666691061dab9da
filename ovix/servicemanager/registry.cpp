/*
 * Keeps the name table as an ordered map from name to owner and handle, plus a per-owner index of
 * pointers to that map's keys, so one owner's names can be counted, dropped or paged without
 * scanning the whole table. add, transfer and dropOwner each update both structures together, so
 * every key stays listed under its current owner only. page and pageOf share one filler that stops
 * at a byte budget but always returns at least one name while any remain.
 */
#include "registry.h"

#include <ovix/service_name.h>

#include "wire/coding.h"

namespace ovix::servicemanager {

status_t Registry::add(const String16& name, PeerId owner, uint32_t handle) {
  if (!isValidServiceName(name)) return kBadValue;
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    // Another owner's name is refused; the same owner only gets its handle replaced, leaving
    // byOwner_ and the count unchanged.
    if (it->second.owner != owner) return kAlreadyExists;
    it->second.handle = handle;
    return kOk;
  }
  // Checked only for new names, so an owner re-registering a name at full capacity still succeeds.
  if (entries_.size() >= maxNames_) return kLimitExceeded;
  it = entries_.emplace(name, Entry{owner, handle}).first;
  // The pointer refers to the map's own key, valid until transfer or dropOwner removes it from
  // this set.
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
    // An emptied set is erased, so namesOf and dropOwner find no entry for that owner.
    if (previous->second.empty()) byOwner_.erase(previous);
  }
  it->second = Entry{owner, handle};
  byOwner_[owner].insert(&it->first);
}

size_t Registry::dropOwner(PeerId owner, std::vector<String16>* dropped) {
  auto names = byOwner_.find(owner);
  if (names == byOwner_.end()) return 0;
  const size_t count = names->second.size();
  if (dropped) {
    for (const String16* name : names->second) dropped->push_back(*name);
  }
  // Erased by iterator: the key itself is what `name` points at.
  for (const String16* name : names->second) entries_.erase(entries_.find(*name));
  byOwner_.erase(names);
  return count;
}

size_t Registry::namesOf(PeerId owner) const {
  auto names = byOwner_.find(owner);
  return names == byOwner_.end() ? 0 : names->second.size();
}

namespace {

// The names from `first` to `last` (in order) that fit in `maxBytes`, each costing its encoded
// string and `extra` bytes, at least one; `more` says whether any are left.
template <typename It, typename NameOf>
std::vector<const String16*> fill(It first, It last, size_t maxBytes, size_t extra, bool* more,
                                  NameOf nameOf) {
  std::vector<const String16*> names;
  size_t bytes = 0;
  for (; first != last; ++first) {
    const String16* name = nameOf(first);
    const size_t encoded = coding::encodedString16Size(name->size()) + extra;
    // The first name is always taken. With 8-byte names and maxBytes 20, two fit (16 bytes), and a
    // third would make 24, so the loop stops.
    if (!names.empty() && bytes + encoded > maxBytes) break;
    bytes += encoded;
    names.push_back(name);
  }
  *more = first != last;
  return names;
}

}  // namespace

std::vector<const String16*> Registry::page(const std::optional<String16>& after, size_t maxBytes,
                                            bool* more, size_t extra) const {
  // upper_bound resumes strictly after `after`, even if that name is gone.
  return fill(after ? entries_.upper_bound(*after) : entries_.begin(), entries_.end(), maxBytes,
              extra, more, [](auto it) { return &it->first; });
}

std::vector<const String16*> Registry::pageOf(PeerId owner, const std::optional<String16>& after,
                                              size_t maxBytes, bool* more, size_t extra) const {
  auto names = byOwner_.find(owner);
  if (names == byOwner_.end()) {
    *more = false;
    return {};
  }
  const auto& held = names->second;
  return fill(after ? held.upper_bound(*after) : held.begin(), held.end(), maxBytes, extra, more,
              [](auto it) { return *it; });
}

}  // namespace ovix::servicemanager
