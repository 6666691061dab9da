// A point in time by which a caller wants an answer, or none. One deadline handed to every step
// of a task bounds the whole task: each step waits only for what is left, so no peer can stretch
// the task by answering each step just inside a limit of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

namespace ovix {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // None: as long as it takes.
  Deadline() = default;
  // `ms` milliseconds from now; none when `ms` is 0 or less.
  static Deadline in(int ms) {
    Deadline deadline;
    if (ms > 0) deadline.end_ = Clock::now() + std::chrono::milliseconds(ms);
    return deadline;
  }

  // At `end`, which may have passed.
  static Deadline at(Clock::time_point end) {
    Deadline deadline;
    deadline.end_ = end;
    return deadline;
  }
  std::optional<Clock::time_point> end() const { return end_; }

  bool isSet() const { return end_.has_value(); }
  bool passed() const { return leftMs() == 0; }
  // Milliseconds left, rounded up: at least 1 until it has passed, 0 once it has; -1 for none.
  int leftMs() const {
    if (!end_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
  }
  // For a call that takes a limit in milliseconds where 0 is none: 0 for none, else what is left,
  // at least 1 (a deadline just passed is not no limit).
  int limitMs() const { return end_ ? std::max(leftMs(), 1) : 0; }
  // The earlier of the two; none only when both are none.
  Deadline earliest(const Deadline& other) const {
    if (!end_) return other;
    if (!other.end_) return *this;
    return *end_ <= *other.end_ ? *this : other;
  }

 private:
  std::optional<Clock::time_point> end_;
};

}  // namespace ovix
