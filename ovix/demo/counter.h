// demo.counter (ovix.demo.ICounter, demo.ovi): one running total for everyone who calls it, the
// listeners it tells of every change, and a counter of each caller's own.
#pragma once

#include <ovix/binder.h>

namespace ovix::demo {

// A new counter at 0, with no listeners. The host runs its calls one at a time, as it does every
// object's by default, on any thread of its pool; death notices of its listeners come on any.
sp<IBinder> makeCounterService();

}  // namespace ovix::demo
