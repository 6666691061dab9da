// Frames: the unit of the wire. One frame is one SOCK_SEQPACKET message: a fixed 28-byte header,
// then the payload (a parcel's bytes), with up to two descriptors attached. docs/protocol.md is the
// reference; keep the two in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include <ovix/binder.h>
#include <ovix/parcel.h>
#include <ovix/status.h>

#include "socket.h"
#include "unique_fd.h"

namespace ovix::wire {

inline constexpr uint32_t kFrameMagic = 0x4F565846;  // 'O','V','X','F'
// Version 2: one connection per client and host, transactions addressed by handle.
inline constexpr uint8_t kFrameVersion = 2;
inline constexpr size_t kHeaderSize = 28;
// Payloads up to this size travel inside the message; larger ones in a sealed memfd, which keeps
// every message far below the kernel's cap on one datagram (net.core.wmem_max).
inline constexpr size_t kMaxInlinePayload = 64 * 1024;
inline constexpr size_t kMaxPayload = kMaxTransactionSize;
// How long a new connection waits for the manager's greeting.
inline constexpr int kGreetingTimeoutMs = 10000;
// A frame carries a payload memfd, a connection, or both; never more.
inline constexpr size_t kMaxFrameFds = 2;

enum class FrameKind : uint8_t {
  kTransaction = 1,  // a request to the object `handle` names: `code` and `flags` say which and how
  kReply = 2,        // the answer to the last transaction: `status` and the reply parcel
  kConnection = 3,   // manager to host: a new client's connection and the client's credentials
  kGreeting = 4,     // manager to a new peer: `status` says whether it will be served
};

enum : uint8_t {
  kPayloadInMemfd = 0x01,    // the payload is in the first attached descriptor, a sealed memfd
  kCarriesConnection = 0x02  // the last attached descriptor is a connected socket
};

struct FrameHeader {
  FrameKind kind = FrameKind::kTransaction;
  uint8_t frameFlags = 0;
  uint32_t handle = 0;  // the object a transaction is for, echoed in its reply; else 0
  uint32_t code = 0;
  uint32_t flags = 0;
  int32_t status = 0;
  uint32_t payloadSize = 0;
};

struct Frame {
  Frame() = default;
  Frame(Frame&&) = default;
  Frame& operator=(Frame&&) = default;
  // A connection nobody took goes to closeSoon: it came from a peer (descriptor_reaper.h).
  ~Frame();

  FrameHeader header;
  Parcel payload;
  UniqueFd connection;  // set when the header has kCarriesConnection
};

void encodeHeader(const FrameHeader& header, uint8_t* out);
// Checks magic, version, kind, flags and the payload limit.
status_t decodeHeader(const uint8_t* bytes, size_t count, FrameHeader* header);

// Makes a frame of one received message: `bytes` is the message as read (header, then inline
// payload), `truncated` says the message was longer than the buffer, `fds` are the descriptors that
// came with it. Every descriptor the frame does not keep is closed. kTooLarge leaves a valid header
// in `frame`, so a receiver can answer the request with that status.
status_t decodeFrame(const uint8_t* bytes, size_t count, bool truncated, std::vector<UniqueFd> fds,
                     Frame* frame);

// Sends one frame in one message. `connection` (may be -1) is attached and stays the caller's.
// Blocking unless `nonBlocking`, where a full socket gives kWouldBlock and nothing is sent.
// Payloads over kMaxPayload are refused with kTooLarge before anything is sent.
status_t sendFrame(int fd, FrameHeader header, const Parcel& payload, int connection = -1,
                   bool nonBlocking = false);

// Receives one frame, the payload read straight into the frame's parcel. kDeadObject when the
// peer has closed. Other failures consume the message: kProtocolError for a frame that breaks the
// format; kTooLarge and kNoResources (descriptors that this process could not take, as when it is
// out of them) leave a valid header in `frame`, so a request can still be answered.
status_t receiveFrame(int fd, Frame* frame, bool nonBlocking = false);

// Waits for the greeting a service manager sends every new connection, and returns its status:
// kOk when the connection is served, else the manager's refusal (kLimitExceeded, kNoResources);
// kDeadObject when it hung up. A peer that does not greet within `timeoutMs` is no service manager
// of this protocol (a version 1 manager never speaks first): kProtocolError, never a hang.
status_t awaitGreeting(int fd, int timeoutMs = kGreetingTimeoutMs);

// Whether the peer on `fd` may be the service manager at `path`: root, our own user, or the user
// who owns the folder the socket is in (`peer` is its uid). Anyone else could only have got there
// by taking over a path in a folder that others may write (a sticky /tmp, say) while the real
// manager was away, and would then tell hosts who calls them and hand out connections of its
// choosing.
bool trustedManager(int fd, const std::string& path, uid_t* peer);

// Connects to the service manager at `path`, checks that it may be trusted (trustedManager:
// kPermissionDenied when not), and waits for its greeting (awaitGreeting). Invalid unless the
// manager will serve the connection; then `error` says why: what connectSeqpacket says, or the
// manager's refusal (kLimitExceeded, kNoResources), kDeadObject when it hung up,
// kProtocolError when something else answers, or nothing greets.
UniqueFd connectToManager(const std::string& path, PosixError* error);

}  // namespace ovix::wire
