#include <ovix/parcel.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ovix/binder.h>
#include <ovix/text_output.h>

namespace ovix {
namespace {

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// The rendering of print, through a real stream into a file of any size.
std::string printed(const Parcel& parcel) {
  const int fd = ::memfd_create("printed", MFD_CLOEXEC);
  TextOutput out(fd, /*buffered=*/true);
  parcel.print(out);
  out.flush();
  std::string text;
  char buffer[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += n) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

TEST(ParcelEncoding, WritesTheFixedLittleEndianLayout) {
  Parcel parcel;
  ASSERT_EQ(parcel.writeInt32(-2), kOk);
  ASSERT_EQ(parcel.writeString16(String16("hi")), kOk);
  ASSERT_EQ(parcel.writeString16(String16("abc")), kOk);  // 3 units + terminator: no padding
  ASSERT_EQ(parcel.writeString16(String16()), kOk);
  ASSERT_EQ(parcel.writeNullString16(), kOk);
  ASSERT_EQ(parcel.writeStrongBinder(nullptr), kOk);
  const std::vector<uint8_t> expected = {
      0xFE, 0xFF, 0xFF, 0xFF,                                // -2
      2,    0,    0,    0,    'h', 0, 'i', 0, 0,   0, 0, 0,  // "hi", terminator, padding
      3,    0,    0,    0,    'a', 0, 'b', 0, 'c', 0, 0, 0,  // "abc", terminator
      0,    0,    0,    0,    0,   0, 0,   0,                // "", terminator, padding
      0xFF, 0xFF, 0xFF, 0xFF,                                // absent string
      'L',  'L',  'U',  'N',  0,   0, 0,   0,                // null binder
  };
  EXPECT_EQ(bytesOf(parcel), expected);
}

// The value types of interface definitions: their bytes, a round trip of each at its edges, and
// what is malformed.
TEST(ParcelEncoding, WritesAndReadsBoolsSixtyFourBitValuesDoublesAndBytes) {
  Parcel parcel;
  ASSERT_EQ(parcel.writeBool(true), kOk);
  ASSERT_EQ(parcel.writeUint64(0x0102030405060708), kOk);
  ASSERT_EQ(parcel.writeDouble(1.0), kOk);
  ASSERT_EQ(parcel.writeByteArray({0xAA, 0xBB, 0xCC, 0xDD, 0xEE}), kOk);
  ASSERT_EQ(parcel.writeNullByteArray(), kOk);
  const std::vector<uint8_t> expected = {
      1,    0,    0,    0,                                            // true
      8,    7,    6,    5,    4,    3,    2,    1,                    // the low word first
      0,    0,    0,    0,    0,    0,    0xF0, 0x3F,                 // 1.0
      5,    0,    0,    0,    0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0, 0, 0,  // five bytes, padded
      0xFF, 0xFF, 0xFF, 0xFF,                                         // absent bytes
  };
  EXPECT_EQ(bytesOf(parcel), expected);

  Parcel edges;
  for (int64_t value : {INT64_MIN, int64_t{-1}, int64_t{0}, INT64_MAX}) {
    ASSERT_EQ(edges.writeInt64(value), kOk);
  }
  ASSERT_EQ(edges.writeUint64(UINT64_MAX), kOk);
  for (double value : {-0.0, 1e308, -HUGE_VAL}) ASSERT_EQ(edges.writeDouble(value), kOk);
  for (size_t size : {0, 1, 3, 4})
    ASSERT_EQ(edges.writeByteArray(std::vector<uint8_t>(size, 7)), kOk);
  ParcelReader in(edges);
  for (int64_t value : {INT64_MIN, int64_t{-1}, int64_t{0}, INT64_MAX}) {
    int64_t read;
    ASSERT_EQ(in.readInt64(&read), kOk);
    EXPECT_EQ(read, value);
  }
  uint64_t big;
  ASSERT_EQ(in.readUint64(&big), kOk);
  EXPECT_EQ(big, UINT64_MAX);
  for (double value : {-0.0, 1e308, -HUGE_VAL}) {
    double read;
    ASSERT_EQ(in.readDouble(&read), kOk);
    EXPECT_EQ(std::memcmp(&read, &value, sizeof read), 0) << value;
  }
  for (size_t size : {0, 1, 3, 4}) {
    std::vector<uint8_t> read;
    ASSERT_EQ(in.readByteArray(&read), kOk);
    EXPECT_EQ(read, std::vector<uint8_t>(size, 7));
  }
  EXPECT_EQ(in.available(), 0u);

  // Malformed: a bool of 2, a count of -2, a count past the end, half a uint64. Each read fails,
  // moves nothing, and yields a defined value.
  Parcel bad;
  for (int32_t word : {2, -2, 100, 1}) ASSERT_EQ(bad.writeInt32(word), kOk);
  bool flag = true;
  EXPECT_EQ(bad.readBool(&flag), kBadValue);
  EXPECT_FALSE(flag);
  EXPECT_EQ(bad.readInt32(), 2);
  std::optional<std::vector<uint8_t>> bytes = std::vector<uint8_t>{1};
  EXPECT_EQ(bad.readOptionalByteArray(&bytes), kBadValue);
  EXPECT_FALSE(bytes.has_value());
  EXPECT_EQ(bad.readInt32(), -2);
  EXPECT_EQ(bad.readOptionalByteArray(&bytes), kNotEnoughData);  // 100 bytes announced, 4 there
  EXPECT_EQ(bad.readInt32(), 100);
  EXPECT_EQ(bad.readUint64(&big), kNotEnoughData);
  EXPECT_EQ(big, 0u);
  EXPECT_EQ(bad.dataPosition(), 12u);
  std::vector<uint8_t> required;
  Parcel absent;
  ASSERT_EQ(absent.writeNullByteArray(), kOk);
  EXPECT_EQ(absent.readByteArray(&required), kBadValue);  // absent where bytes are required
  Parcel padded;                                          // one byte, then padding that is not zero
  for (int32_t word : {1, 0x01010101}) ASSERT_EQ(padded.writeInt32(word), kOk);
  EXPECT_EQ(padded.readByteArray(&required), kBadValue);
  EXPECT_EQ(padded.dataPosition(), 0u);
}

TEST(ParcelEncoding, WritesTheInterfaceTokenAndKeepsLiveObjectsBesideTheBytes) {
  Parcel parcel;
  ASSERT_EQ(parcel.writeInterfaceToken(String16("a.B")), kOk);
  const std::vector<uint8_t> expected = {'X', 'I', 'V', 'O', 3,   0, 0, 0,
                                         'a', 0,   '.', 0,   'B', 0, 0, 0};
  EXPECT_EQ(bytesOf(parcel), expected);

  class Local : public LocalBinder {
   public:
    Local() : LocalBinder(String16("x")) {}
  };
  const sp<IBinder> object(new Local());
  ASSERT_EQ(parcel.writeStrongBinder(object), kOk);
  ASSERT_EQ(parcel.writeStrongBinder(nullptr), kOk);
  ASSERT_EQ(parcel.writeInt32(kSenderObjectKind), kOk);  // words that only look like an entry
  ASSERT_EQ(parcel.writeInt32(0), kOk);
  ASSERT_EQ(parcel.objects().size(), 1u);
  EXPECT_EQ(parcel.objects()[0].offset, expected.size());

  // In one process the object itself comes back; a copy carries it too.
  Parcel copy;
  ASSERT_EQ(copy.copyFrom(parcel), kOk);
  ParcelReader in(copy);
  in.setPosition(expected.size());
  sp<IBinder> read;
  ASSERT_EQ(in.readStrongBinder(&read), kOk);
  EXPECT_EQ(read, object);
  ASSERT_EQ(in.readStrongBinder(&read), kOk);
  EXPECT_EQ(read, nullptr);
  const size_t forged = in.position();
  EXPECT_EQ(in.readStrongBinder(&read), kBadValue);
  EXPECT_EQ(in.position(), forged);

  // Past the most one parcel carries, nothing is written.
  Parcel full;
  for (size_t i = 0; i < kMaxObjectsPerParcel; ++i) ASSERT_EQ(full.writeStrongBinder(object), kOk);
  EXPECT_EQ(full.writeStrongBinder(object), kLimitExceeded);
  EXPECT_EQ(full.dataSize(), 8 * kMaxObjectsPerParcel);
  full.clear();
  EXPECT_TRUE(full.objects().empty());
}

TEST(ParcelReading, RoundTripsEveryItem) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInterfaceToken(String16("ovix.demo.IEcho")), kOk);
  EXPECT_EQ(parcel.writeInt32(INT32_MIN), kOk);
  EXPECT_EQ(parcel.writeString16(String16("\xF0\x9F\x98\x80 ok")), kOk);
  EXPECT_EQ(parcel.writeNullString16(), kOk);
  EXPECT_EQ(parcel.writeStrongBinder(nullptr), kOk);

  Parcel copy;  // reads from a copy see the same bytes
  ASSERT_EQ(copy.copyFrom(parcel), kOk);
  EXPECT_EQ(copy.enforceInterface(String16("ovix.demo.IEcho")), kOk);
  EXPECT_EQ(copy.readInt32(), INT32_MIN);
  EXPECT_EQ(copy.readString16(), String16("\xF0\x9F\x98\x80 ok"));
  std::optional<String16> absent = String16("stale");
  EXPECT_EQ(copy.readOptionalString16(&absent), kOk);
  EXPECT_FALSE(absent);
  EXPECT_EQ(copy.readNullBinder(), kOk);
  EXPECT_EQ(copy.dataAvailable(), 0u);
}

TEST(ParcelReading, ReadersOfAConstParcelKeepPositionsOfTheirOwn) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInterfaceToken(String16("a.I")), kOk);
  EXPECT_EQ(parcel.writeInt32(7), kOk);
  EXPECT_EQ(parcel.readInt32(), kInterfaceTokenMagic);  // the parcel's own position moves on
  const Parcel& request = parcel;
  ParcelReader first(request);
  ParcelReader second(request);
  EXPECT_EQ(first.enforceInterface(String16("a.I")), kOk);  // from the first item
  EXPECT_EQ(first.readInt32(), 7);
  EXPECT_EQ(first.available(), 0u);
  // A failed read moves nothing, however far into the item it got.
  EXPECT_EQ(second.enforceInterface(String16("a.J")), kBadType);
  EXPECT_EQ(second.position(), 0u);
  EXPECT_EQ(second.readInt32(), kInterfaceTokenMagic);
  EXPECT_EQ(parcel.dataPosition(), 4u);  // untouched by either reader
  EXPECT_EQ(second.data(), parcel.data());
}

TEST(ParcelReading, RefusesAWrongInterfaceTokenWithoutMoving) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInterfaceToken(String16("a.IOne")), kOk);
  EXPECT_EQ(parcel.enforceInterface(String16("a.ITwo")), kBadType);
  EXPECT_EQ(parcel.dataPosition(), 0u);
  Parcel notAToken;
  EXPECT_EQ(notAToken.writeInt32(5), kOk);
  EXPECT_EQ(notAToken.writeString16(String16("a.IOne")), kOk);
  EXPECT_EQ(notAToken.enforceInterface(String16("a.IOne")), kBadType);
}

TEST(ParcelReading, ReportsTruncationAndMalformedLengthsWithDefinedValues) {
  Parcel full;
  EXPECT_EQ(full.writeString16(String16("hello")), kOk);
  // Every truncation of a valid string fails and leaves the position at the start.
  for (size_t size = 0; size < full.dataSize(); ++size) {
    Parcel cut;
    EXPECT_EQ(cut.setData(full.data(), size), kOk);
    String16 text("stale");
    EXPECT_NE(cut.readString16(&text), kOk) << size;
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(cut.dataPosition(), 0u);
  }
  const auto lengthOnly = [](int32_t length) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeInt32(length), kOk);
    EXPECT_EQ(parcel.writeInt32(0), kOk);
    return parcel;
  };
  EXPECT_EQ(lengthOnly(INT32_MAX).readString16(), String16());  // no huge allocation
  EXPECT_EQ(lengthOnly(-2).readString16(), String16());
  String16 text;
  EXPECT_EQ(lengthOnly(-1).readString16(&text), kBadValue);  // absent where a string is required

  Parcel unterminated;
  EXPECT_EQ(unterminated.writeInt32(1), kOk);
  EXPECT_EQ(unterminated.writeInt32(0x00410041), kOk);  // 'A' where the terminator belongs
  EXPECT_EQ(unterminated.readString16(&text), kBadValue);

  Parcel shortInt;
  EXPECT_EQ(shortInt.setData("\x01\x02\x03", 3), kOk);
  int32_t value = 99;
  EXPECT_EQ(shortInt.readInt32(&value), kNotEnoughData);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(Parcel().readInt32(), 0);
}

TEST(ParcelReading, RefusesLengthsNearTheInt32LimitsWithoutOverflow) {
  // On a 32-bit target, twice such a length wraps a size_t: none may be trusted or allocated.
  for (int32_t length :
       {0x3FFFFFFF, 0x40000000, 0x40000001, 0x7FFFFFFE, 0x7FFFFFFF, INT32_MIN, INT32_MIN + 1, -2}) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeInt32(length), kOk);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(parcel.writeInt32(0), kOk);
    String16 text("stale");
    EXPECT_NE(parcel.readString16(&text), kOk) << length;
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(parcel.dataPosition(), 0u);
    std::optional<String16> optional;
    EXPECT_NE(parcel.readOptionalString16(&optional), kOk) << length;
  }
}

TEST(ParcelReading, KeepsThePositionWithinTheData) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInt32(1), kOk);
  parcel.setDataPosition(SIZE_MAX);
  EXPECT_EQ(parcel.dataPosition(), 4u);
  EXPECT_EQ(parcel.dataAvailable(), 0u);
  int32_t value;
  EXPECT_EQ(parcel.readInt32(&value), kNotEnoughData);
  parcel.setDataPosition(0);
  EXPECT_EQ(parcel.readInt32(), 1);
}

TEST(ParcelPrint, RendersAnEmptyParcel) {
  EXPECT_EQ(printed(Parcel()), "Parcel(empty)");
}

TEST(ParcelPrint, RendersOneFullRow) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInt32(7), kOk);
  EXPECT_EQ(parcel.writeString16(String16("hi")), kOk);
  EXPECT_EQ(printed(parcel),
            "Parcel(16 bytes)\n"
            "  0000: 00000007 00000002 00690068 00000000  '........h.i.....'");
}

TEST(ParcelPrint, PadsShortRowsAndShowsAPartialWordBytewise) {
  Parcel parcel;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(parcel.writeInt32(0x41424344 + i), kOk);
  EXPECT_EQ(printed(parcel),
            "Parcel(20 bytes)\n"
            "  0000: 41424344 41424345 41424346 41424347  'DCBAECBAFCBAGCBA'\n"
            "  0010: 41424348                             'HCBA'");
  Parcel odd;
  EXPECT_EQ(odd.setData("\x01\x02\x03\x04\x7E\x7F", 6), kOk);
  EXPECT_EQ(printed(odd),
            "Parcel(6 bytes)\n"
            "  0000: 04030201 7e7f                        '....~.'");
}

TEST(ParcelPrint, WidensTheOffsetPastFourDigits) {
  Parcel parcel;
  for (int i = 0; i < 0x10010 / 4; ++i) EXPECT_EQ(parcel.writeInt32(0x20202020), kOk);
  const std::string text = printed(parcel);
  EXPECT_NE(text.find("\n  fff0: 20202020"), std::string::npos);
  EXPECT_NE(text.find("\n  10000: 20202020"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 18), "'                '");
}

TEST(ParcelBuffer, CopiesAndMovesKeepTheirOwnBytes) {
  Parcel original;
  EXPECT_EQ(original.writeInt32(1), kOk);
  Parcel copy;
  ASSERT_EQ(copy.copyFrom(original), kOk);
  EXPECT_EQ(copy.writeInt32(2), kOk);
  EXPECT_EQ(original.dataSize(), 4u);
  Parcel moved(std::move(copy));
  EXPECT_EQ(moved.dataSize(), 8u);
  EXPECT_EQ(copy.dataSize(), 0u);  // NOLINT(bugprone-use-after-move): defined as empty
  EXPECT_EQ(moved.readInt32(), 1);
  EXPECT_EQ(copy.copyFrom(moved), kOk);
  EXPECT_EQ(copy.copyFrom(copy), kOk);
  EXPECT_EQ(bytesOf(copy), bytesOf(moved));
  EXPECT_EQ(copy.dataPosition(), 4u);  // the position comes along
}

TEST(ParcelBuffer, TakesEmptyContentsFromAnEmptyParcel) {
  // An echo of an empty request copies from a parcel that has no buffer at all.
  Parcel empty;
  Parcel target;
  EXPECT_EQ(target.writeInt32(1), kOk);
  EXPECT_EQ(target.setData(empty.data(), empty.dataSize()), kOk);
  EXPECT_EQ(target.dataSize(), 0u);
  EXPECT_EQ(Parcel().setData(nullptr, 0), kOk);
}

// Large buffers are kept for the next large parcel: one that grows into a kept buffer keeps what
// it holds, received in place (not yet counted in its size) or written, and two parcels never
// share one.
TEST(ParcelBuffer, KeepsItsBytesWhenItGrowsIntoAKeptBuffer) {
  for (int round = 0; round < 3; ++round) {  // the first round leaves buffers to keep
    Parcel received, written;
    uint8_t* piece = received.prepareForReceive(64 * 1024);
    ASSERT_NE(piece, nullptr);
    for (size_t i = 0; i < 64 * 1024; ++i) piece[i] = static_cast<uint8_t>(i * 7 + round);
    uint8_t* whole = received.growForReceive(kMaxTransactionSize);
    ASSERT_NE(whole, nullptr);
    for (size_t i = 0; i < 64 * 1024; ++i) {
      ASSERT_EQ(whole[i], static_cast<uint8_t>(i * 7 + round)) << "round " << round << " at " << i;
    }
    std::memset(whole + 64 * 1024, 0xEE, kMaxTransactionSize - 64 * 1024);
    received.setDataSize(kMaxTransactionSize);
    for (int32_t i = 0; i < 200000; ++i) ASSERT_EQ(written.writeInt32(i ^ round), kOk);
    ParcelReader in(written);
    for (int32_t i = 0; i < 200000; ++i) ASSERT_EQ(in.readInt32(), i ^ round);
    EXPECT_EQ(received.data()[kMaxTransactionSize - 1], 0xEE) << "written over by the other";
  }
}

}  // namespace
}  // namespace ovix
