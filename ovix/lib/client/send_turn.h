// How long the replies and releases of one turn may wait, together, for room in the host's socket:
// a host that stops reading what we send it, or reads a little now and then, loses its connection,
// never a thread of ours for longer. A turn is one call of a thread (its call backs served
// meanwhile), or one turn of the object thread, which serves every connection and so gets less.
#pragma once

#include <optional>

#include <ovix/deadline.h>

namespace ovix {

class SendTurn {
 public:
  static constexpr int kCallMs = 1000;
  static constexpr int kObjectThreadMs = 250;

  // While it lives, what this thread sends shares one limit (an outer turn's, when one is under
  // way already).
  explicit SendTurn(int ms) : outer_(end_.has_value()) {
    if (!outer_) end_ = Deadline::in(ms);
  }
  ~SendTurn() {
    if (!outer_) end_.reset();
  }
  SendTurn(const SendTurn&) = delete;
  SendTurn& operator=(const SendTurn&) = delete;

  // The end of this thread's turn, or a call's own limit outside one.
  static Deadline limit() { return end_ ? *end_ : Deadline::in(kCallMs); }

 private:
  static inline thread_local std::optional<Deadline> end_;
  bool outer_;
};

}  // namespace ovix
