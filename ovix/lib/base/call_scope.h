// How the library hands the context of a call it serves to the binder that runs it: a binder's
// sendTransaction takes the context handed to its thread (LocalBinder makes it current while
// onTransaction runs), and a binder called directly in this process gets one of its own.
#pragma once

#include <ovix/call.h>

namespace ovix::detail {

// While it lives, the next binder this thread calls serves `context`'s call.
class Incoming {
 public:
  explicit Incoming(CallContext& context);
  ~Incoming();
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  // The context handed to this thread, taken: null when there is none.
  static CallContext* take();
};

}  // namespace ovix::detail
