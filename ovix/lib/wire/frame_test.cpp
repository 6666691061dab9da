#include "wire/frame.h"

#include <algorithm>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "wire/descriptor_reaper.h"
#include "wire/manager_connection.h"
#include "wire/socket.h"

namespace ovix::wire {
namespace {

int openDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir)) ++count;
  ::closedir(dir);
  return count;
}

class FrameTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = openDescriptors();
    ASSERT_EQ(makeSocketPair(&a_, &b_), kOk);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    // Descriptors a peer sent are closed on a closer thread: wait for it first.
    EXPECT_TRUE(closedSoonEnough(5000));
    EXPECT_EQ(openDescriptors(), before_) << "a descriptor leaked";
  }

  // Sends raw bytes with `fds` attached, as a peer that ignores the rules might.
  void sendRaw(const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {}) {
    const iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    ASSERT_GE(sendWithDescriptors(a_.get(), &iov, 1, fds.data(), fds.size(), 0), 0);
  }

  static std::vector<uint8_t> header(FrameHeader h) {
    std::vector<uint8_t> bytes(kHeaderSize);
    encodeHeader(h, bytes.data());
    return bytes;
  }

  int before_ = 0;
  UniqueFd a_, b_;
};

Parcel patterned(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  Parcel parcel;
  EXPECT_EQ(parcel.setData(bytes.data(), bytes.size()), kOk);
  return parcel;
}

TEST_F(FrameTransport, CarriesHeaderFieldsAndAnInlinePayload) {
  FrameHeader h;
  h.kind = FrameKind::kReply;
  h.code = 0xFFFFFFFF;
  h.flags = 0x11;
  h.status = kDeadObject;
  const Parcel payload = patterned(kMaxInlinePayload);  // the largest inline payload
  ASSERT_EQ(sendFrame(a_.get(), h, payload), kOk);
  Frame frame;
  ASSERT_EQ(receiveFrame(b_.get(), &frame), kOk);
  EXPECT_EQ(frame.header.kind, FrameKind::kReply);
  EXPECT_EQ(frame.header.code, 0xFFFFFFFFu);
  EXPECT_EQ(frame.header.flags, 0x11u);
  EXPECT_EQ(frame.header.status, kDeadObject);
  ASSERT_EQ(frame.payload.dataSize(), payload.dataSize());
  EXPECT_EQ(std::memcmp(frame.payload.data(), payload.data(), payload.dataSize()), 0);
  EXPECT_FALSE(frame.connection.valid());
}

// Every version's frames, of every size, come out as they went in: a version 3 header is
// shorter, and its payload's first bytes are read where a longer header would be.
TEST_F(FrameTransport, CarriesLargePayloadsUpToTheLimitInContinuationFrames) {
  for (const uint8_t version : {kVersion3, kVersion4}) {
    for (size_t size : {size_t{0}, size_t{2}, size_t{8}, kMaxInlinePayload, kMaxPayload}) {
      FrameHeader header;
      header.version = version;
      header.id = 77;
      const Parcel payload = patterned(size);
      std::thread sender([&] { EXPECT_EQ(sendFrame(a_.get(), header, payload), kOk); });
      Frame frame;
      ASSERT_EQ(receiveFrame(b_.get(), &frame), kOk);
      sender.join();
      EXPECT_EQ(frame.header.version, version);
      EXPECT_EQ(frame.header.id, version == kVersion4 ? 77u : 0u);
      ASSERT_EQ(frame.payload.dataSize(), size) << int(version);
      EXPECT_TRUE(std::equal(payload.data(), payload.data() + size, frame.payload.data())) << size;
    }
  }
  for (size_t size : {kMaxInlinePayload + 1, kMaxPayload}) {
    const Parcel payload = patterned(size);
    Frame frame;
    // The manager sends nothing of more than one message: from it, the same frame is malformed
    // at its first piece (no piece more is waited for), and the connection is given up.
    UniqueFd manager, us;
    ASSERT_EQ(makeSocketPair(&manager, &us), kOk);
    std::thread again(
        [&] { discard(sendFrame(manager.get(), FrameHeader{}, payload), "cut off part-way"); });
    EXPECT_EQ(receiveFrame(us.get(), &frame, Descriptors::kFromManager), kProtocolError);
    us.reset();
    again.join();
  }
}

// The writer of a host never blocks: a large reply goes out as the client makes room for it.
TEST_F(FrameTransport, AWriterResumesALargeFrameWhereTheFullSocketStoppedIt) {
  const Parcel payload = patterned(kMaxPayload);
  FrameWriter writer(FrameHeader{}, payload);
  FrameReader reader;
  Frame frame;
  status_t sent = writer.send(a_.get(), /*nonBlocking=*/true);
  EXPECT_EQ(sent, kWouldBlock) << "a socket holds far less than 1 MiB";
  status_t received = kPending;
  while (received == kPending) {
    received = reader.read(b_.get(), &frame, /*nonBlocking=*/true);
    if (received == kWouldBlock) {
      ASSERT_NE(sent, kOk);
      sent = writer.send(a_.get(), /*nonBlocking=*/true);
      ASSERT_TRUE(sent == kOk || sent == kWouldBlock);
      received = kPending;
    }
  }
  ASSERT_EQ(received, kOk);
  EXPECT_TRUE(writer.done());
  ASSERT_EQ(frame.payload.dataSize(), kMaxPayload);
  EXPECT_EQ(std::memcmp(frame.payload.data(), payload.data(), kMaxPayload), 0);
}

TEST_F(FrameTransport, RefusesAPayloadOverTheLimitBeforeSending) {
  const Parcel payload = patterned(kMaxPayload + 1);
  EXPECT_EQ(sendFrame(a_.get(), FrameHeader{}, payload), kTooLarge);
  Frame frame;
  EXPECT_EQ(receiveFrame(b_.get(), &frame, Descriptors::kRefused, /*nonBlocking=*/true),
            kWouldBlock);
}

TEST_F(FrameTransport, RefusesAnnouncedSizesOverTheLimitOnReceiptAndStaysInStep) {
  // Every piece the peer announced is read and dropped, then the frame is refused.
  FrameHeader h;
  h.payloadSize = static_cast<uint32_t>(kMaxPayload + 1);
  std::thread sender([&] {
    std::vector<uint8_t> first = header(h);
    first.resize(kHeaderSize + kMaxInlinePayload);
    sendRaw(first);
    for (size_t left = kMaxPayload + 1 - kMaxInlinePayload; left > 0;) {
      const size_t piece = left < kMaxInlinePayload ? left : kMaxInlinePayload;
      FrameHeader continued;
      continued.kind = FrameKind::kContinuation;
      continued.payloadSize = static_cast<uint32_t>(piece);
      std::vector<uint8_t> bytes = header(continued);
      bytes.resize(kHeaderSize + piece);
      sendRaw(bytes);
      left -= piece;
    }
    EXPECT_EQ(sendFrame(a_.get(), FrameHeader{}, patterned(4)), kOk);
  });
  Frame frame;
  EXPECT_EQ(receiveFrame(b_.get(), &frame), kTooLarge);
  EXPECT_EQ(frame.header.payloadSize, kMaxPayload + 1);  // the header stays readable for a reply
  EXPECT_EQ(receiveFrame(b_.get(), &frame), kOk);
  EXPECT_EQ(frame.payload.dataSize(), 4u);
  sender.join();
}

TEST_F(FrameTransport, RefusesInlineMessagesLongerThanTheInlineLimit) {
  FrameHeader h;
  h.payloadSize = static_cast<uint32_t>(kMaxInlinePayload + 4);
  std::vector<uint8_t> bytes = header(h);
  bytes.resize(kHeaderSize + kMaxInlinePayload + 4);
  sendRaw(bytes);
  Frame frame;
  EXPECT_EQ(receiveFrame(b_.get(), &frame), kTooLarge);
}

TEST_F(FrameTransport, RefusesMalformedHeadersAndSizeMismatches) {
  std::vector<uint8_t> good = header(FrameHeader{});
  const auto expectRefused = [&](std::vector<uint8_t> bytes, const char* what) {
    sendRaw(bytes);
    Frame frame;
    EXPECT_EQ(receiveFrame(b_.get(), &frame), kProtocolError) << what;
  };
  expectRefused({1, 2, 3}, "shorter than a header");
  std::vector<uint8_t> bytes = good;
  bytes[0] ^= 1;
  expectRefused(bytes, "bad magic");
  bytes = good;
  bytes[4] = 2;
  sendRaw(bytes);
  Frame ofAnotherVersion;
  EXPECT_EQ(receiveFrame(b_.get(), &ofAnotherVersion), kVersionMismatch);
  bytes = good;
  bytes[5] = 9;
  expectRefused(bytes, "unknown kind");
  bytes = good;
  bytes[6] = 0x80;
  expectRefused(bytes, "unknown frame flag");
  bytes = good;
  bytes[24] = 8;  // announces 8 payload bytes, carries none
  expectRefused(bytes, "payload size mismatch");
}

// Only the manager attaches descriptors, and only one, a connection: from any other peer a
// descriptor breaks the protocol, and from the manager more than the frame announces does.
TEST_F(FrameTransport, DisposesOfDescriptorsThatArriveUnexpected) {
  UniqueFd extra1(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd extra2(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  FrameHeader h;
  h.frameFlags = kCarriesConnection;
  sendRaw(header(h), {extra1.get()});
  Frame frame;
  EXPECT_EQ(receiveFrame(b_.get(), &frame), kProtocolError) << "from a peer";
  sendRaw(header(FrameHeader{}), {extra1.get(), extra2.get()});  // announces none
  EXPECT_EQ(receiveFrame(b_.get(), &frame, Descriptors::kFromManager), kProtocolError);
  std::vector<int> many(12, extra1.get());  // more than a frame may ever carry
  sendRaw(header(h), many);
  EXPECT_NE(receiveFrame(b_.get(), &frame, Descriptors::kFromManager), kOk);
  EXPECT_FALSE(frame.connection.valid());
  // TearDown counts the descriptors: none of the received copies may remain.
}

TEST_F(FrameTransport, ASocketThatRefusesDescriptorsNeverReceivesOne) {
  if (!refuseDescriptors(b_.get())) GTEST_SKIP() << "the kernel cannot refuse descriptors";
  UniqueFd extra(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(sendFrame(a_.get(), FrameHeader{}, Parcel(), extra.get()), kPermissionDenied);
  EXPECT_EQ(sendFrame(a_.get(), FrameHeader{}, patterned(4)), kOk);
  Frame frame;
  EXPECT_EQ(receiveFrame(b_.get(), &frame), kOk);  // nothing of the refused one arrived
  EXPECT_EQ(frame.payload.dataSize(), 4u);
}

TEST_F(FrameTransport, RefusesASequenceThatIsBrokenOffOrInterrupted) {
  FrameHeader first;
  first.payloadSize = static_cast<uint32_t>(kMaxInlinePayload + 8);
  std::vector<uint8_t> opening = header(first);
  opening.resize(kHeaderSize + kMaxInlinePayload);
  FrameHeader continued;
  continued.kind = FrameKind::kContinuation;
  const auto piece = [&](uint32_t size) {
    continued.payloadSize = size;
    std::vector<uint8_t> bytes = header(continued);
    bytes.resize(kHeaderSize + size);
    return bytes;
  };
  const auto expectRefused = [&](const std::vector<std::vector<uint8_t>>& messages,
                                 const char* what) {
    for (const auto& message : messages) sendRaw(message);
    Frame frame;
    EXPECT_EQ(receiveFrame(b_.get(), &frame), kProtocolError) << what;
  };
  expectRefused({opening, header(FrameHeader{})}, "another frame in the middle");
  expectRefused({opening, piece(4)}, "a piece of the wrong size");
  expectRefused({piece(8)}, "a piece with no frame before it");
  sendRaw(opening);
  a_.reset();
  Frame frame;
  EXPECT_EQ(receiveFrame(b_.get(), &frame), kDeadObject) << "the peer gone in the middle";
}

TEST_F(FrameTransport, LosesAFrameWhoseDescriptorsCannotBeTakenAndStaysInStep) {
  FrameHeader h;
  h.kind = FrameKind::kConnection;
  h.code = 7;
  UniqueFd extraA, extraB;
  ASSERT_EQ(makeSocketPair(&extraA, &extraB), kOk);
  ASSERT_EQ(sendFrame(a_.get(), h, patterned(8), extraA.get()), kOk);
  ASSERT_EQ(sendFrame(a_.get(), FrameHeader{}, patterned(4)), kOk);
  // Out of descriptors: the limit at the lowest free number leaves none to take.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  const rlimit tight{static_cast<rlim_t>(lowestFree), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Frame frame;
  const status_t status = receiveFrame(b_.get(), &frame, Descriptors::kFromManager);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(status, kNoResources);
  EXPECT_EQ(frame.header.kind, FrameKind::kConnection);  // the header says what was lost
  EXPECT_EQ(frame.header.code, 7u);
  EXPECT_FALSE(frame.connection.valid());
  ASSERT_EQ(receiveFrame(b_.get(), &frame), kOk);  // the next frame is whole
  EXPECT_EQ(frame.payload.dataSize(), 4u);
}

TEST_F(FrameTransport, TakesAGreetingOrTellsWhyThereIsNone) {
  FrameHeader greeting;
  greeting.kind = FrameKind::kGreeting;
  EXPECT_EQ(awaitGreeting(b_.get(), 50), kProtocolError);  // silent: not a manager, no hang
  ASSERT_EQ(sendFrame(a_.get(), greeting, Parcel()), kOk);
  EXPECT_EQ(awaitGreeting(b_.get(), 50), kOk);
  greeting.status = kLimitExceeded;
  ASSERT_EQ(sendFrame(a_.get(), greeting, Parcel()), kOk);
  EXPECT_EQ(awaitGreeting(b_.get(), 50), kLimitExceeded);
  FrameHeader reply;
  reply.kind = FrameKind::kReply;
  ASSERT_EQ(sendFrame(a_.get(), reply, Parcel()), kOk);
  EXPECT_EQ(awaitGreeting(b_.get(), 50), kProtocolError);  // something else speaks first
  a_.reset();
  EXPECT_EQ(awaitGreeting(b_.get(), 50), kDeadObject);
}

TEST_F(FrameTransport, ReportsAClosedPeerAsDead) {
  a_.reset();
  Frame frame;
  EXPECT_EQ(receiveFrame(b_.get(), &frame), kDeadObject);
  EXPECT_EQ(sendFrame(b_.get(), FrameHeader{}, Parcel()), kDeadObject);
}

}  // namespace
}  // namespace ovix::wire
