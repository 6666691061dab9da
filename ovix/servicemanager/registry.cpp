#include "registry.h"

#include <ovix/service_manager.h>

namespace ovix::servicemanager {

status_t Registry::add(const String16& name, PeerId owner) {
  if (name.empty() || name.size() > kMaxServiceNameLength) return kBadValue;
  auto it = owners_.find(name);
  if (it != owners_.end()) return it->second == owner ? kOk : kAlreadyExists;
  if (owners_.size() >= maxNames_) return kLimitExceeded;
  owners_.emplace(name, owner);
  return kOk;
}

std::optional<PeerId> Registry::find(const String16& name) const {
  auto it = owners_.find(name);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

size_t Registry::dropOwner(PeerId owner) {
  return std::erase_if(owners_, [owner](const auto& entry) { return entry.second == owner; });
}

std::vector<const String16*> Registry::page(const std::optional<String16>& after, size_t maxBytes,
                                            bool* more) const {
  std::vector<const String16*> names;
  auto it = after ? owners_.upper_bound(*after) : owners_.begin();
  size_t bytes = 0;
  for (; it != owners_.end(); ++it) {
    const size_t encoded = 4 + ((it->first.size() + 1) * 2 + 3) / 4 * 4;
    if (!names.empty() && bytes + encoded > maxBytes) break;
    bytes += encoded;
    names.push_back(&it->first);
  }
  *more = it != owners_.end();
  return names;
}

}  // namespace ovix::servicemanager
