// demo.counter (ovix.demo.ICounter, demo.ovi): one running total for everyone who calls it, the
// listeners it tells of every change, and a counter of each caller's own.
#pragma once

#include <ovix/binder.h>

namespace ovix::demo {

// A new counter at 0, with no listeners. Its calls are served on one thread (the host's); death
// notices of its listeners may come on any.
sp<IBinder> makeCounterService();

}  // namespace ovix::demo
