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

// The descriptors sent by `user` that still wait to be closed.
size_t closesPendingFor(uid_t user);

// Waits until every descriptor handed to closeSoon so far is closed (for tests and for counting
// descriptors); true when they all are within `timeoutMs`.
bool closedSoonEnough(int timeoutMs);

}  // namespace ovix
