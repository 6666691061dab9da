// Closing, off the serving thread, what a peer handed us and may block when closed.
//
// Only descriptors whose close may wait on someone else come here (a file of a FUSE or network
// mount, a device; see disposeOfPeerDescriptor): with SO_PASSRIGHTS no peer can hand us any, so
// this serves kernels without it. Each waiting descriptor is charged to the user who sent it, so
// that a user whose descriptors keep the closers busy can be refused (closesPendingFor).
#pragma once

#include <cstddef>

#include <sys/types.h>

#include "unique_fd.h"

namespace ovix {

// Closes `fd` soon, on a closer thread (up to four run). Never blocks the caller and never throws:
// when no closer thread runs and none can be started, it closes `fd` here and now.
void closeSoon(UniqueFd fd, uid_t chargedTo);

// The descriptors sent by `user` that still wait to be closed, and by everyone.
size_t closesPendingFor(uid_t user);
size_t closesPending();

// Whether what waits for the closer threads leaves room for `user`'s peers to be read: a user may
// have 16 descriptors waiting, and everyone together 64 (root and our own user are not held to
// it: they send none). Only where peers may pass descriptors does anything ever wait.
bool roomForClosesOf(uid_t user);

// An eventfd the closer threads write to each time they have closed one: a loop that holds
// peers back for roomForClosesOf() watches it, to read them again (-1 when none could be made).
int closesDoneEvent();

// Waits until every descriptor handed to closeSoon so far is closed (for tests and for counting
// descriptors); true when they all are within `timeoutMs`.
bool closedSoonEnough(int timeoutMs);

}  // namespace ovix
