// Frame headers as bytes: the same on every target, other versions told from malformed frames,
// and the versions a greeting states.
#include "wire/frame.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace ovix::wire {
namespace {

TEST(FrameDecoding, EncodesTheHeaderByteForByteOnEveryTarget) {
  FrameHeader h;
  h.kind = FrameKind::kReply;
  h.frameFlags = kCarriesConnection;
  h.handle = 0x01020304;
  h.code = 0x5F4E5446;
  h.flags = 1;
  h.status = -32;
  h.payloadSize = 0x00100000;
  uint8_t bytes[kHeaderSize];
  encodeHeader(h, bytes);
  const uint8_t expected[kHeaderSize] = {0x46, 0x58, 0x56, 0x4F, 3,    2,    2,    0, 0x04, 0x03,
                                         0x02, 0x01, 0x46, 0x54, 0x4E, 0x5F, 1,    0, 0,    0,
                                         0xE0, 0xFF, 0xFF, 0xFF, 0,    0,    0x10, 0};
  EXPECT_EQ(std::memcmp(bytes, expected, kHeaderSize), 0);
  FrameHeader decoded;
  ASSERT_EQ(decodeHeader(bytes, kHeaderSize, &decoded), kOk);
  EXPECT_EQ(decoded.handle, 0x01020304u);
  EXPECT_EQ(decoded.status, -32);
  EXPECT_EQ(decoded.payloadSize, 0x00100000u);
  // Version 4 adds the id and the chain after the rest.
  h.version = kVersion4;
  h.id = 0x0A0B0C0D;
  h.chain = 0x1122334455667788;
  uint8_t longer[kHeaderSizeV4];
  ASSERT_EQ(encodeHeader(h, longer), kHeaderSizeV4);
  EXPECT_EQ(longer[4], 4);
  EXPECT_EQ(std::memcmp(longer + 5, expected + 5, kHeaderSize - 5), 0);
  EXPECT_EQ(std::vector<uint8_t>(longer + kHeaderSize, longer + kHeaderSizeV4),
            (std::vector<uint8_t>{0x0D, 0x0C, 0x0B, 0x0A, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
                                  0x22, 0x11}));
  ASSERT_EQ(decodeHeader(longer, kHeaderSizeV4, &decoded), kOk);
  EXPECT_EQ(decoded.id, 0x0A0B0C0Du);
  EXPECT_EQ(decoded.chain, 0x1122334455667788u);
  EXPECT_EQ(decodeHeader(longer, kHeaderSize, &decoded), kProtocolError);  // cut short
}

// A deadline travels as the low 32 bits of the monotonic clock in milliseconds: read back against
// the receiver's now, it is the same point, rounded up to the millisecond, even across the wrap.
TEST(FrameDecoding, CarriesATransactionsDeadlineAsItsLowBits) {
  EXPECT_EQ(deadlineWord(Deadline()), 0u);
  EXPECT_FALSE(deadlineOf(0).isSet());
  for (const int ms : {1, 250, 60000, 24 * 24 * 3600 * 1000}) {
    const Deadline sent = Deadline::in(ms);
    const Deadline read = deadlineOf(deadlineWord(sent));
    ASSERT_TRUE(read.isSet());
    EXPECT_GE(*read.end(), *sent.end()) << ms;
    EXPECT_LE(*read.end() - *sent.end(), std::chrono::milliseconds(1)) << ms;
  }
  const Deadline passed = Deadline::at(Deadline::Clock::now() - std::chrono::seconds(5));
  EXPECT_TRUE(deadlineOf(deadlineWord(passed)).passed());
}

TEST(FrameDecoding, TellsFramesOfOtherVersionsFromMalformedOnes) {
  // A version 1 header: 24 bytes, no handle (malformed alone; with payload bytes after it, the
  // version byte tells); version 2's and a later version's: 28 bytes or more.
  const uint8_t v1[24] = {0x46, 0x58, 0x56, 0x4F, 1, 1, 0, 0, 2, 0, 0, 0,
                          0,    0,    0,    0,    0, 0, 0, 0, 4, 0, 0, 0};
  std::vector<uint8_t> v1WithPayload(v1, v1 + sizeof v1);
  v1WithPayload.insert(v1WithPayload.end(), {0x2A, 0, 0, 0});
  const auto header = [](uint8_t version, uint8_t magicByte) {
    std::vector<uint8_t> bytes(kHeaderSize);
    encodeHeader(FrameHeader{}, bytes.data());
    bytes[4] = version;
    bytes[0] = magicByte;
    return bytes;
  };
  const std::vector<std::pair<std::vector<uint8_t>, status_t>> cases = {
      {std::vector<uint8_t>(v1, v1 + sizeof v1), kProtocolError},
      {v1WithPayload, kVersionMismatch},
      {header(2, 0x46), kVersionMismatch},
      {header(5, 0x46), kVersionMismatch},
      {header(255, 0x46), kVersionMismatch},
      {header(5, 0x47), kProtocolError},  // not this protocol at all
      {header(4, 0x46), kProtocolError},  // a version 4 header is 40 bytes
      {header(3, 0x46), kOk},
  };
  for (const auto& [message, status] : cases) {
    FrameReader reader;
    Frame frame;
    EXPECT_EQ(reader.add(message.data(), message.size(), false, {}, &frame), status)
        << int(message[4]) << " " << message.size();
  }
}

// The versions a greeting states: none (a version 3 manager), a range, words a later version
// adds; and what is no range.
TEST(FrameDecoding, ReadsTheVersionsAGreetingStates) {
  struct Case {
    std::vector<uint32_t> words;
    bool valid;
    uint32_t lowest, highest;
  };
  const std::vector<Case> cases = {
      {{}, true, 3, 3},          {{3, 5}, true, 3, 5},  {{4, 4, 7, 8}, true, 4, 4},
      {{5, 4}, false, 0, 0},     {{3, 256}, false, 0, 0}, {{3}, false, 0, 0},
  };
  for (const Case& c : cases) {
    Parcel payload;
    for (uint32_t word : c.words) ASSERT_EQ(payload.writeUint32(word), kOk);
    Versions versions{0, 0};
    EXPECT_EQ(readVersions(payload, &versions), c.valid) << c.words.size();
    if (c.valid) {
      EXPECT_EQ(versions.lowest, c.lowest);
      EXPECT_EQ(versions.highest, c.highest);
    }
  }
  Versions ours{0, 0};
  ASSERT_TRUE(readVersions(versionsPayload(kOurVersions), &ours));
  EXPECT_TRUE(ours.include(kFrameVersion));
}

TEST(FrameDecoding, RefusesPayloadSizesNearTheTopOfTheRange) {
  for (uint32_t size : {uint32_t{kMaxPayload + 1}, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    FrameHeader h;
    h.payloadSize = size;
    uint8_t bytes[kHeaderSize];
    encodeHeader(h, bytes);
    FrameHeader decoded;
    EXPECT_EQ(decodeHeader(bytes, kHeaderSize, &decoded), kTooLarge) << size;
    // A message claiming such a size is refused without room made for it.
    FrameReader reader;
    Frame frame;
    EXPECT_NE(reader.add(bytes, kHeaderSize, false, {}, &frame), kOk) << size;
    EXPECT_EQ(reader.bytesHeld(), 0u);
  }
}

TEST(FrameDecoding, DecodesMessagesHeldInMemory) {
  std::vector<uint8_t> bytes(kHeaderSize + 4);
  FrameHeader h;
  h.kind = FrameKind::kConnection;
  h.payloadSize = 4;
  encodeHeader(h, bytes.data());
  bytes[kHeaderSize] = 0x2A;
  FrameReader reader;
  Frame frame;
  ASSERT_EQ(reader.add(bytes.data(), bytes.size(), false, {}, &frame), kOk);
  EXPECT_EQ(frame.header.kind, FrameKind::kConnection);
  EXPECT_EQ(frame.payload.readInt32(), 0x2A);
  EXPECT_EQ(reader.add(bytes.data(), bytes.size(), true, {}, &frame), kTooLarge);
}

}  // namespace
}  // namespace ovix::wire
