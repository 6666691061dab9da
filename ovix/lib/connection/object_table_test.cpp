#include "connection/object_table.h"

#include <gtest/gtest.h>

#include "wire/coding.h"
#include "connection/connection.h"
#include "connection/remote_binder.h"

namespace ovix {
namespace {

class Local : public LocalBinder {
 public:
  Local() : LocalBinder(String16("t.I")) {}
};

// One end of a connection, with nothing behind it but its table.
class FakePeer : public Connection {
 public:
  status_t transact(uint32_t, uint32_t, const Parcel&, Parcel*, uint32_t, int) override {
    return kDeadObject;
  }
  void objectsChanged() override { ++changed; }
  ObjectTable& table = objects();
  int changed = 0;

 private:
  status_t exchange(Outgoing, int, wire::Frame*, bool*) override { return kDeadObject; }
  void afterEnd(std::vector<ObjectTable::Notice>, std::vector<sp<IBinder>>) override {}
};

// The frame payload that carries `entries` (kind, handle) after `prefix` bytes, with `table` as
// its object table (offsets, then the count) unless `table` is given.
Parcel payloadWith(const std::vector<std::pair<int32_t, uint32_t>>& entries,
                   std::vector<uint32_t> table = {}) {
  Parcel out;
  EXPECT_EQ(out.writeInt32(7), kOk);
  std::vector<uint32_t> offsets;
  for (const auto& [kind, handle] : entries) {
    offsets.push_back(static_cast<uint32_t>(out.dataSize()));
    EXPECT_EQ(out.writeInt32(kind), kOk);
    EXPECT_EQ(out.writeUint32(handle), kOk);
  }
  if (table.empty()) {
    table = offsets;
    table.push_back(static_cast<uint32_t>(offsets.size()));
  }
  for (uint32_t word : table) EXPECT_EQ(out.writeUint32(word), kOk);
  return out;
}

TEST(ObjectTable, HandlesAreNeverReusedAndReleasesCountEverySend) {
  auto sender = std::make_shared<FakePeer>();
  const sp<IBinder> a(new Local());
  const sp<IBinder> b(new Local());
  const auto send = [&](const sp<IBinder>& object, uint32_t* handle) {
    Parcel data;
    Parcel out;
    std::vector<uint32_t> sent;
    ASSERT_EQ(data.writeStrongBinder(object), kOk);
    ASSERT_EQ(sender->table.flatten(data, sender.get(), &out, &sent), kOk);
    ASSERT_EQ(out.dataSize(), 8u + 8u);  // the entry, its offset and the count
    EXPECT_EQ(coding::loadLe32(out.data()), static_cast<uint32_t>(kSenderObjectKind));
    *handle = coding::loadLe32(out.data() + 4);
  };
  uint32_t first, again, other;
  send(a, &first);
  send(a, &again);
  send(b, &other);
  EXPECT_EQ(first, kFirstObjectHandle);
  EXPECT_EQ(again, first);  // the same object is the same handle while it is held
  EXPECT_NE(other, first);
  std::vector<sp<IBinder>> gone;
  // Released once of twice sent: still held; a release of more than was sent, of nothing, or of
  // a handle never given breaks the protocol and changes nothing.
  EXPECT_EQ(sender->table.release(first, 1, &gone), kOk);
  EXPECT_TRUE(gone.empty());
  for (auto [handle, count] : {std::pair{first, 2u}, {first, 0u}, {0x12345u, 1u}}) {
    EXPECT_EQ(sender->table.release(handle, count, &gone), kProtocolError) << handle << count;
  }
  EXPECT_EQ(sender->table.exported(first), a);
  EXPECT_EQ(sender->table.release(first, 1, &gone), kOk);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], a);
  EXPECT_EQ(sender->table.exported(first), nullptr);
  // Sent again once let go of, it has a handle never used before on the connection.
  uint32_t later;
  send(a, &later);
  EXPECT_GT(later, other);
}

TEST(ObjectTable, RefusesMalformedForgedAndExcessObjects) {
  const int32_t obj = kSenderObjectKind;
  struct Case {
    const char* what;
    Parcel payload;
    status_t expected;
    size_t released = 0;  // proxies made before the failure, released at once
  };
  Case cases[] = {
      {"no count", Parcel(), kBadValue},
      {"a count of none", payloadWith({}, {0}), kBadValue},
      {"a count past the most", payloadWith({{obj, 1}}, {4, 65}), kBadValue},
      {"a count past the payload", payloadWith({{obj, 1}}, {4, 9}), kBadValue},
      {"an offset not on a word", payloadWith({{obj, 1}}, {5, 1}), kBadValue},
      {"an entry past the data", payloadWith({{obj, 1}}, {8, 1}), kBadValue},
      {"entries that overlap", payloadWith({{obj, 1}, {obj, 2}}, {4, 8, 2}), kBadValue, 1},
      {"entries out of order", payloadWith({{obj, 1}, {obj, 2}}, {12, 4, 2}), kBadValue, 1},
      {"a kind of no object", payloadWith({{kNullBinderKind, 0}}), kBadValue},
      {"ours, never given", payloadWith({{kReceiverObjectKind, 0x80000000}}), kBadValue},
      {"a second proxy past the bound", payloadWith({{obj, 1}, {obj, 2}}), kLimitExceeded, 1},
  };
  for (Case& c : cases) {
    auto receiver = std::make_shared<FakePeer>();
    receiver->table.setLimits({1024, 1});
    const size_t size = c.payload.dataSize();
    EXPECT_EQ(receiver->table.unflatten(&c.payload, receiver), c.expected) << c.what;
    EXPECT_EQ(c.payload.dataSize(), size) << c.what;
    EXPECT_EQ(receiver->table.importedCount(), 0u) << c.what;
    // What came before the failure is given back at once.
    const auto releases = receiver->table.takeReleases();
    EXPECT_EQ(releases.size(), c.released) << c.what;
  }
}

TEST(ObjectTable, SendsOnlyItsOwnAndItsPeersObjectsWithinTheBound) {
  auto self = std::make_shared<FakePeer>();
  auto other = std::make_shared<FakePeer>();
  self->table.setLimits({1, 1024});
  const sp<IBinder> fromSelf(new RemoteBinder(self, 0x80000005, /*imported=*/false));
  const sp<IBinder> fromOther(new RemoteBinder(other, 0x80000005, /*imported=*/false));
  const sp<IBinder> a(new Local());
  const sp<IBinder> b(new Local());
  struct Case {
    std::vector<sp<IBinder>> objects;
    status_t expected;
  };
  const Case cases[] = {
      {{fromOther}, kNotPassable},
      {{a, b}, kLimitExceeded},  // nothing of it is counted
      {{fromSelf, a, a}, kOk},
      {{b}, kLimitExceeded},
  };
  for (const Case& c : cases) {
    Parcel data;
    for (const auto& object : c.objects) ASSERT_EQ(data.writeStrongBinder(object), kOk);
    Parcel out;
    std::vector<uint32_t> sent;
    EXPECT_EQ(self->table.flatten(data, self.get(), &out, &sent), c.expected);
  }
  EXPECT_EQ(self->table.exportedCount(), 1u);
  // Once the connection has ended, nothing goes, and what was handed out is let go.
  std::vector<sp<IBinder>> gone;
  EXPECT_TRUE(self->table.end(&gone).empty());
  EXPECT_EQ(gone, std::vector<sp<IBinder>>{a});
  Parcel data;
  ASSERT_EQ(data.writeStrongBinder(a), kOk);
  Parcel out;
  std::vector<uint32_t> sent;
  EXPECT_EQ(self->table.flatten(data, self.get(), &out, &sent), kDeadObject);
}

}  // namespace
}  // namespace ovix
