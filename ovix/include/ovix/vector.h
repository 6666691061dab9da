// An ordered sequence with a count and indexed access.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace ovix {

// Holds items in a std::vector that grows only at its end through add() and empties through
// clear(); items are only read, by an index below size() or by iterating in the order they were
// added.
template <typename T>
class Vector {
 public:
  Vector() = default;
  explicit Vector(std::vector<T> items) : items_(std::move(items)) {}

  size_t size() const { return items_.size(); }
  bool isEmpty() const { return items_.empty(); }
  const T& operator[](size_t index) const { return items_[index]; }
  const T& itemAt(size_t index) const { return items_[index]; }
  void add(T item) { items_.push_back(std::move(item)); }
  void clear() { items_.clear(); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<T> items_;
};

}  // namespace ovix
