// The blocking exchange of one request frame for its reply, which a client's threads make with
// the service manager and with hosts.
#pragma once

#include <chrono>
#include <functional>

#include <ovix/parcel.h>
#include <ovix/status.h>

#include "wire/frame.h"

namespace ovix {

// Sends one request frame on `fd` and, unless it is one-way, waits for the reply frame. Returns the
// transport's status (kDeadObject, kProtocolError, ...); a reply of another kind, or for another
// object or code than asked, is kProtocolError. `inStep` says whether the connection can still
// pair replies with requests afterwards: true on success and when the request was refused before
// it went out (a message is sent whole or not at all), false once a reply may have been lost.
// `descriptors` says whether the peer is the manager, which may attach a connection to its reply.
// With `timeoutMs` above 0 the whole exchange takes at most that long: then kTimedOut, and the
// connection is out of step. The limit is set on the socket for its blocking calls; `armedMs`,
// kept with the connection, says what it is set to now (0 when none), so that it is set only when
// it changes.
status_t exchangeFrames(int fd, const wire::FrameHeader& request, const Parcel& data,
                        wire::Frame* reply, bool* inStep,
                        wire::Descriptors descriptors = wire::Descriptors::kRefused,
                        int timeoutMs = 0, int* armedMs = nullptr,
                        wire::FrameReader* reader = nullptr,
                        const std::function<status_t(wire::Frame&)>* incoming = nullptr);
// (`reader`, when given, is the connection's own, which may hold a frame begun before; every frame
// but the reply is handed to `incoming`, when given, while the reply is waited for: kOk to wait
// on, any other status ends the exchange out of step.)

// Sends what `writer` holds on the blocking `fd`. With `limited`, without blocking: a full socket
// is waited for until `deadline`, and then kTimedOut; a peer that takes each piece just inside a
// limit must not get the whole limit again for every piece.
status_t sendBy(int fd, wire::FrameWriter& writer, bool limited,
                std::chrono::steady_clock::time_point deadline);

}  // namespace ovix
