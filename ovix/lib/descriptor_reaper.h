// Closing what peers may have handed us, off the serving thread.
//
// Closing a descriptor can block: the last close of a TCP socket with SO_LINGER set waits out the
// linger time, a file of a FUSE mount waits for its daemon. Any peer can attach such a descriptor
// to a message, and closing a socket also drops every descriptor still waiting in its receive
// queue. So a descriptor a peer chose, or a socket a peer could have sent descriptors into, is
// never closed by the thread that serves everyone: it goes to a closer thread of its own here.
#pragma once

#include "unique_fd.h"

namespace ovix {

// Whether this process is the only holder of a socket it closes. Only then may its receive queue
// be emptied before the close: the socket of a connection we accepted or were handed, say; never
// one we have passed on (the end of a connection sent to a host) or one a peer sent us.
enum class Holders { kShared, kOnlyUs };

// Closes `fd` soon, on a closer thread. A socket is first set to close at once (no lingering).
// When only we hold it, a Unix socket is shut for reading and its receive queue emptied first, each
// descriptor found there disarmed and closed the same way. Never blocks the caller.
void closeSoon(UniqueFd fd, Holders holders = Holders::kShared);

// Waits until every descriptor handed to closeSoon so far is closed (for tests and for counting
// descriptors); true when they all are within `timeoutMs`.
bool closedSoonEnough(int timeoutMs);

}  // namespace ovix
