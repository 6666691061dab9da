// Closing, off every thread that serves anyone, what peers chose and may block when closed.
//
// Where the kernel cannot refuse descriptors (before SO_PASSRIGHTS), a peer can hand us one whose
// close waits on someone else: a file of a FUSE mount waits for its daemon's answer to FLUSH, for
// as long as the daemon likes and even past SIGKILL; a TCP socket lingers; a device drains. Even
// fstat of such a file can wait. And a socket whose queue still holds what a peer sent releases
// it all when it is closed. So a thread that serves anyone never looks at one of these, nor
// closes it: it hands it here, charged to the peer's user from then until its close returns, and
// a user whose closes wait past its share is neither read from nor let in (roomForClosesOf) until
// they are done. With SO_PASSRIGHTS nothing of a peer's ever comes here.
//
// Each user's closes are worked through in turn by a closer thread of its own: a user whose
// closes never return holds one thread and its own queue, nobody else's. At most kMostClosers
// threads run for users other than root and this process's own user, who always get one (they
// send nothing that blocks, and must not wait behind those who do).
#pragma once

#include "wake_event.h"

#include <cstddef>

#include <sys/types.h>

#include "wire/unique_fd.h"

namespace ovix {

// Closes `fd` soon, on a closer thread of `user`'s, and charges it to `user` until it is closed.
// A TCP socket is made to reset rather than linger first. Never blocks the caller, and never
// closes `fd` on the caller's thread, even when no thread can be started now (it waits for one).
void closeSoon(UniqueFd fd, uid_t user);

// What waits to be closed, or is being closed, for `user`, and for everyone.
size_t closesPendingFor(uid_t user);
size_t closesPending();

// Whether `user`'s peers may be read and let in: fewer than kClosesPerUser of its closes wait, and
// fewer than kClosesInAll of everyone's (the room kept for them: descriptorReserve). Root and this
// process's own user always may.
bool roomForClosesOf(uid_t user);
inline constexpr size_t kClosesPerUser = 16;
inline constexpr size_t kClosesInAll = 64;

// What the closer threads wake each time a close returns: a loop that holds users back for
// roomForClosesOf() watches it, to read them again (null when none could be made). It lasts as
// long as the process.
const WakeEvent* closesDone();

// Waits until every close handed over so far has returned (for tests and for counting
// descriptors); true when they all have within `timeoutMs`.
bool closedSoonEnough(int timeoutMs);

}  // namespace ovix
