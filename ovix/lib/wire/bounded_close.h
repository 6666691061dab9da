// Closing, on the calling thread, a socket whose queue may still hold what a peer sent, without
// waiting on anyone.
//
// Closing such a socket releases everything in its queue there and then, in the closing thread:
// the last close of a TCP socket with SO_LINGER waits out its linger time, a Unix socket nested in
// the queue releases its own queue, a terminal drains. Each of those waits gives way to a signal.
// So while the close runs, a timer of the calling thread's sends it one every millisecond (a
// real-time signal with a handler that does nothing), and each such wait ends at once. What the
// queue holds of FUSE files is released without a FLUSH (that comes only with the close of a
// descriptor in a process's table), so it does not wait either.
#pragma once

#include "wire/unique_fd.h"

namespace ovix {

// Closes `fd` as above. Where no timer can be had, it is a plain close.
void closeWithoutWaiting(UniqueFd fd);

// The signal it uses: one of the real-time signals a program is least likely to use itself.
int closeInterruptSignal();

}  // namespace ovix
