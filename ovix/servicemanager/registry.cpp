#include "registry.h"

#include <ovix/service_manager.h>

#include "coding.h"

namespace ovix::servicemanager {

namespace {

struct Range {
  char32_t first, last;
};

// Characters that print as nothing, or turn the text around them: Unicode's format characters
// (category Cf: the soft hyphen, zero-width spaces and joiners, the byte order mark, the
// bidirectional controls, tags) and the Hangul fillers, which render blank. A name with one can
// look exactly like another name.
constexpr Range kInvisible[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},
    {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},
    {0x2066, 0x206F},   {0x3164, 0x3164},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// White space: Unicode's White_Space characters outside C0 and C1.
constexpr Range kSpace[] = {
    {0x0020, 0x0020}, {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

template <size_t N>
bool within(char32_t c, const Range (&ranges)[N]) {
  for (const Range& range : ranges) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

}  // namespace

bool isValidServiceName(const String16& name) {
  if (name.empty() || name.size() > kMaxServiceNameLength) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF) {  // a high surrogate needs a low one right after
      if (i + 1 == name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;  // a low surrogate alone
    }
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);  // C0, DEL, C1
    if (control || within(c, kSpace) || within(c, kInvisible)) return false;
  }
  return true;
}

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
