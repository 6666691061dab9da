// Frames: the unit of the wire. A frame is a fixed header (28 bytes in version 3, 40 in version 4,
// which adds the id of the transaction it is or answers, and the chain of nested calls a
// transaction belongs to) and a payload (a parcel's bytes). A payload of up to 64 KiB travels in the same message as the header; a larger one, up
// to 1 MiB, as that first message and continuation frames right after it on the same connection.
// Only the service manager attaches a descriptor, a connection, to the first message of a frame.
// docs/protocol.md is the reference; keep the two in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include <ovix/binder.h>
#include <ovix/deadline.h>
#include <ovix/parcel.h>
#include <ovix/status.h>

#include "wire/descriptors.h"
#include "wire/unique_fd.h"

namespace ovix::wire {

inline constexpr uint32_t kFrameMagic = 0x4F565846;  // 'O','V','X','F'
// Version 3: no descriptor from any peer but the manager, large payloads in continuation frames.
// Version 4: every transaction carries an id, and what answers it the same id, so that many calls
// may be in flight on one host connection. Every frame carries the version its sender uses on its
// connection; this build speaks both.
inline constexpr uint8_t kVersion3 = 3;
inline constexpr uint8_t kVersion4 = 4;
inline constexpr uint8_t kFrameVersion = kVersion4;  // the highest this build speaks

// The protocol versions a peer speaks, lowest to highest, as the manager's greeting states its own
// (two int32 words; a greeting without them is from a manager that speaks version 3 alone). The
// greeting's own header always carries version 3, the first to have one, so that every peer since
// can read it whatever it speaks.
struct Versions {
  uint32_t lowest = kVersion3;
  uint32_t highest = kVersion3;
  bool include(uint32_t version) const { return lowest <= version && version <= highest; }
};
inline constexpr Versions kOurVersions{kVersion3, kVersion4};
// The highest version both `theirs` and we speak; 0 when there is none.
uint8_t chooseVersion(const Versions& theirs);
Parcel versionsPayload(const Versions& versions);
// False for a payload that is not a range of versions (lowest above highest, or either above 255).
bool readVersions(const Parcel& payload, Versions* versions);
// "the service manager speaks protocol versions 5 to 6; this program speaks versions 3 to 4"
std::string versionMismatch(const Versions& theirs);
// A version 3 header, and what every version's header begins with; version 4 adds the id.
inline constexpr size_t kHeaderSize = 28;
inline constexpr size_t kHeaderSizeV4 = 40;
inline constexpr size_t headerSize(uint8_t version) {
  return version >= kVersion4 ? kHeaderSizeV4 : kHeaderSize;
}
// The payload one message carries at most: every message stays far below the kernel's cap on
// one datagram (net.core.wmem_max).
inline constexpr size_t kMaxInlinePayload = 64 * 1024;
inline constexpr size_t kMaxPayload = kMaxTransactionSize;
// A message as large as any that may come: a header and a full piece of payload.
inline constexpr size_t kMaxMessage = kHeaderSizeV4 + kMaxInlinePayload;

enum class FrameKind : uint8_t {
  kTransaction = 1,  // a request to the object `handle` names: `code` and `flags` say which and how
  kReply = 2,        // the answer to the last transaction: `status` and the reply parcel
  kConnection = 3,   // manager to host: a new client's connection and the client's credentials
  kGreeting = 4,     // manager to a new peer: `status` says whether it will be served
  kContinuation = 5,  // the next piece of the payload of the frame before it
  kEvent = 6,         // manager to a watcher: `code` says what happened to a name
  kRelease = 7,  // on a host connection: the sender lets go of `code` receipts of object `handle`
};

enum : uint8_t {
  kCarriesConnection = 0x02,  // a connected socket is attached to the frame's first message
  kCarriesObjects = 0x04,     // the payload ends with an object table (object_table.h)
};

struct FrameHeader {
  FrameKind kind = FrameKind::kTransaction;
  uint8_t frameFlags = 0;
  uint32_t handle = 0;  // the object a transaction is for, echoed in its reply; else 0
  uint32_t code = 0;
  uint32_t flags = 0;
  int32_t status = 0;
  uint32_t payloadSize = 0;  // the whole payload, in a first message; in a continuation, its piece
  // Version 4: the sender's id of a transaction; in a reply, the id of the transaction it answers;
  // else 0.
  uint32_t id = 0;
  // Version 4, a transaction: the token of the chain of nested calls it belongs to (chain.h);
  // 0 for none.
  uint64_t chain = 0;
  // The version it is written in: its connection's (a greeting's is always 3).
  uint8_t version = kVersion3;
};

struct Frame {
  FrameHeader header;
  Parcel payload;
  OwnedSocket connection;  // set when the header has kCarriesConnection
};

// Writes `header` in its version's layout into `out` (room for kHeaderSizeV4); returns its size.
size_t encodeHeader(const FrameHeader& header, uint8_t* out);
// Checks magic, version, kind and flags. kTooLarge (header still filled in) for a payload over
// kMaxPayload. (A reader tells a frame of another version from a malformed one: kVersionMismatch.)
status_t decodeHeader(const uint8_t* bytes, size_t count, FrameHeader* header);

// The number of continuation frames that follow a first message announcing `payloadSize` bytes.
size_t continuationsFor(size_t payloadSize);

// Whom a reader takes descriptors from.
enum class Descriptors {
  kRefused,     // from a peer: any descriptor breaks the protocol, and is disposed of
  kFromManager  // from the trusted manager: a connection may come with a frame
};

// The manager sends nothing larger than one message; a frame from it that announces more is
// malformed (kProtocolError), at its first piece.
inline constexpr size_t kMostFromManager = kMaxInlinePayload;

// Puts frames together from the messages that carry them. Each connection that is read keeps one,
// so that a frame whose payload spans several messages may arrive over several turns of an event
// loop. What a half-received frame holds is bytesHeld().
class FrameReader {
 public:
  explicit FrameReader(Descriptors descriptors = Descriptors::kRefused,
                       uid_t sender = kUnknownSender)
      : descriptors_(descriptors),
        sender_(sender),
        most_(descriptors == Descriptors::kFromManager ? kMostFromManager : kMaxPayload) {}

  // Reads one message from `fd`, into the buffer of `frame`'s payload when a frame begins. kOk:
  // `frame` holds a whole frame. kWouldBlock (non-blocking):
  // nothing to read now. kPending: the message was a piece of a frame still incomplete.
  // kDeadObject: the peer has closed (in the middle of a frame too). Any other status consumed the
  // message: kProtocolError for one that breaks the format; kTooLarge (a frame over the limit,
  // every piece of it read and dropped) and kNoResources (descriptors this process could not take)
  // leave a valid header in `frame`, so that a request can still be answered.
  status_t read(int fd, Frame* frame, bool nonBlocking);
  // The same without a socket, for a message already read (fuzzing): `bytes` is the message,
  // `truncated` says it was longer than kMaxMessage, `descriptors` how many came with it.
  status_t add(const uint8_t* bytes, size_t count, bool truncated, std::vector<UniqueFd> fds,
               Frame* frame);

  bool midFrame() const { return expected_ > 0; }
  // The payload bytes a frame still incomplete holds room for.
  size_t bytesHeld() const {
    return midFrame() && dropping_ == kOk ? partial_.header.payloadSize : 0;
  }

 private:
  // Where the next message goes: the header to header_, the payload to the returned buffer.
  uint8_t* destination(size_t* room);
  // `payload` is where the message's payload went (`room` bytes), after the longest header.
  status_t accept(size_t count, bool truncated, bool controlTruncated, std::vector<UniqueFd> fds,
                  uint8_t* payload, size_t room, Frame* frame);
  status_t fail(status_t status);

  Descriptors descriptors_;
  uid_t sender_;
  size_t most_;  // the largest payload taken
  uint8_t header_[kHeaderSizeV4] = {};
  Frame partial_;        // the frame being put together
  size_t received_ = 0;  // payload bytes of it so far
  size_t expected_ = 0;  // continuation frames still to come
  // Not kOk while the pieces of a frame that cannot be taken (too large, or its descriptor could
  // not be) are read and dropped: what to say of it once they are.
  status_t dropping_ = kOk;
};

// Sends one frame, resuming where it stopped when the socket was full. Payloads over kMaxPayload
// are refused with kTooLarge before anything is sent. The payload must stay as it is while the
// writer has it; `connection` (or -1) is attached to the first message and stays the caller's.
class FrameWriter {
 public:
  FrameWriter(const FrameHeader& header, const Parcel& payload, int connection = -1);

  // Sends what is left. kOk once the whole frame is sent; kWouldBlock (non-blocking) when the
  // socket took what it could; any other status is the connection's failure.
  status_t send(int fd, bool nonBlocking);
  bool started() const { return sent_ > 0 || pieceSent_; }
  bool done() const { return done_; }

 private:
  FrameHeader header_;
  const Parcel* payload_;
  int connection_;
  size_t sent_ = 0;         // payload bytes sent
  bool pieceSent_ = false;  // the first message is out
  bool done_ = false;
};

// Sends one frame, waiting for room (unless `nonBlocking`, where only a frame that fits in one
// message may be sent: kWouldBlock sends nothing).
status_t sendFrame(int fd, const FrameHeader& header, const Parcel& payload, int connection = -1,
                   bool nonBlocking = false);

// Receives one whole frame, waiting for each of its messages: what FrameReader::read says.
status_t receiveFrame(int fd, Frame* frame, Descriptors descriptors = Descriptors::kRefused,
                      bool nonBlocking = false);

// A version 4 transaction's deadline as its status field carries it: the low 32 bits of the
// monotonic clock in milliseconds, 0 for none; and read back, against this process's now.
uint32_t deadlineWord(const Deadline& deadline);
Deadline deadlineOf(uint32_t word);

}  // namespace ovix::wire
