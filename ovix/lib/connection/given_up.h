// The ids of calls whose callers stopped waiting (their limit passed), on one connection of
// protocol version 4: the reply to one of them may still come, and is dropped when it does (once:
// a second is no reply of any call), while a reply to an id never sent breaks the protocol. Only
// the latest kRemembered are kept; a reply later than that counts as forged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace ovix {

class GivenUpCalls {
 public:
  static constexpr size_t kRemembered = 1024;

  void add(uint32_t id) {
    if (order_.size() >= kRemembered) {
      const auto [oldest, when] = order_.front();
      order_.pop_front();
      // Taken back already, and perhaps given up again since: only this giving up goes.
      if (auto it = ids_.find(oldest); it != ids_.end() && it->second == when) ids_.erase(it);
    }
    order_.emplace_back(id, ++count_);
    ids_[id] = count_;
  }
  bool contains(uint32_t id) const { return ids_.contains(id); }
  // Its late reply has come: a second would be no reply of any call.
  void remove(uint32_t id) { ids_.erase(id); }

 private:
  std::deque<std::pair<uint32_t, uint64_t>> order_;  // each id, and when it was given up
  std::unordered_map<uint32_t, uint64_t> ids_;
  uint64_t count_ = 0;
};

}  // namespace ovix
