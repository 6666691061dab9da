// The ids of calls whose callers stopped waiting (their limit passed), on one connection of
// protocol version 4: the reply to one of them may still come, and is dropped when it does, while a
// reply to an id never sent breaks the protocol. Only the latest kRemembered are kept; a reply
// later than that counts as forged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>

namespace ovix {

class GivenUpCalls {
 public:
  static constexpr size_t kRemembered = 1024;

  void add(uint32_t id) {
    if (order_.size() >= kRemembered) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(id);
    ids_.insert(id);
  }
  bool contains(uint32_t id) const { return ids_.contains(id); }

 private:
  std::deque<uint32_t> order_;
  std::unordered_set<uint32_t> ids_;
};

}  // namespace ovix
