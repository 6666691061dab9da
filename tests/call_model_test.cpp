// The call model, end to end through the public API: many calls in flight on one connection, a
// call past its limit ending alone at either end, and peers of the last release (protocol version
// 3) talking to this one.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ovix/binder.h>
#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "harness.h"
#include "wire/frame.h"
#include "wire/manager_connection.h"
#include "wire/manager_protocol.h"
#include "wire/socket.h"

namespace e2e {
namespace {

using namespace ovix;

Parcel withInt(int32_t value) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInt32(value), kOk);
  return parcel;
}

TEST(CallModel, ManyThreadsOfOneClientCallOneHostAtOnceEachGettingItsOwnReply) {
  Platform platform;
  platform.startStub({"echo=e"});
  sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
  ASSERT_TRUE(manager);
  sp<IBinder> echo = manager->lookupService(String16("echo"));
  ASSERT_TRUE(echo);
  constexpr int kThreads = 16;
  constexpr int kCalls = 200;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int32_t sent = t * kCalls + i;
        Parcel reply;
        if (echo->sendTransaction(1, withInt(sent), &reply) != kOk || reply.readInt32() != sent) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// A host's call to a client's object that passes its limit ends alone: the client, a raw peer of
// version 4 here, is not cut off, its late reply is dropped, and the host hears of no death.
TEST(CallModel, AHostsCallPastItsLimitToAClientsObjectEndsAlone) {
  struct Told : DeathRecipient {
    void objectDied(const sp<IBinder>&) override { ++told; }
    std::atomic<int> told = 0;
  };
  // The host's service calls the object it is given, with a limit, and answers with how that went;
  // code 2 answers 42.
  struct Caller : LocalBinder {
    Caller() : LocalBinder(String16("test.ICaller")) {}
    status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
      if (code == 2) return reply->writeInt32(42);
      sp<IBinder> listener;
      if (ParcelReader(data).readStrongBinder(&listener) != kOk || !listener) return kBadValue;
      if (listener->watchDeath(told) != kOk) return kBadValue;
      Parcel answer;
      kept = listener;
      return listener->sendTransactionWithin(1, Parcel(), &answer, 0, 100);
    }
    const sp<Told> told{new Told()};
    sp<IBinder> kept;
  };
  Platform platform;
  std::unique_ptr<ServiceHost> host = ServiceHost::connect(platform.socket());
  ASSERT_TRUE(host);
  const sp<Caller> caller(new Caller());
  ASSERT_EQ(host->addService(String16("caller"), caller), kOk);
  std::thread serving([&] { discard(host->run(), "stopped at the end"); });

  UniqueFd manager = connectSeqpacket(platform.socket());
  ASSERT_EQ(wire::awaitGreeting(manager.get()), kOk);
  wire::FrameHeader lookup;
  lookup.version = wire::kVersion4;
  lookup.code = manager::kLookupService;
  lookup.id = 1;
  Parcel name;
  ASSERT_EQ(name.writeString16(String16("caller")), kOk);
  ASSERT_EQ(wire::sendFrame(manager.get(), lookup, name), kOk);
  wire::Frame found;
  ASSERT_EQ(wire::receiveFrame(manager.get(), &found, wire::Descriptors::kFromManager), kOk);
  ASSERT_TRUE(found.connection.valid());
  ParcelReader in(found.payload);
  uint64_t hostId = 0;
  uint32_t handle = 0, version = 0;
  ASSERT_EQ(in.readUint64(&hostId), kOk);
  ASSERT_EQ(in.readUint32(&handle), kOk);
  ASSERT_EQ(in.readUint32(&version), kOk);
  ASSERT_EQ(version, wire::kVersion4);
  const int fd = found.connection.get();
  const auto call = [&](uint32_t code, uint32_t id, bool withObject) {
    wire::FrameHeader header;
    header.version = wire::kVersion4;
    header.handle = handle;
    header.code = code;
    header.id = id;
    Parcel payload;  // one object of ours, then the table: its offset and the count
    if (withObject) {
      header.frameFlags = wire::kCarriesObjects;
      for (uint32_t word : {static_cast<uint32_t>(kSenderObjectKind), 0x80000000u, 0u, 1u}) {
        EXPECT_EQ(payload.writeUint32(word), kOk);
      }
    }
    EXPECT_EQ(wire::sendFrame(fd, header, payload), kOk);
  };
  // What comes next of the host, releases aside.
  const auto next = [&] {
    wire::Frame frame;
    do {
      EXPECT_EQ(wire::receiveFrame(fd, &frame), kOk);
    } while (frame.header.kind == wire::FrameKind::kRelease);
    return frame;
  };
  call(1, 1, true);
  const wire::Frame theirs = next();
  ASSERT_EQ(theirs.header.kind, wire::FrameKind::kTransaction);
  EXPECT_NE(theirs.header.chain, 0u);  // the chain of the call it serves
  // Not answered in time: the service sees its call end alone, and says so.
  wire::Frame answered = next();
  EXPECT_EQ(answered.header.id, 1u);
  EXPECT_EQ(answered.header.status, kTimedOut);
  // The late reply is dropped, and the connection serves on.
  wire::FrameHeader late = theirs.header;
  late.kind = wire::FrameKind::kReply;
  late.frameFlags = 0;
  ASSERT_EQ(wire::sendFrame(fd, late, Parcel()), kOk);
  call(2, 2, false);
  answered = next();
  EXPECT_EQ(answered.header.id, 2u);
  EXPECT_EQ(answered.payload.readInt32(), 42);
  EXPECT_EQ(caller->told->told, 0);
  host->stop();
  serving.join();
}

// A peer of version 3, as the last release is, written here from the protocol alone: the manager
// greets it with both versions it speaks and answers in version 3; the host it is handed speaks
// version 3 with it, one call at a time.
TEST(CallModel, AVersion3ClientTalksToThisManagerAndHost) {
  Platform platform;
  platform.startStub({"echo=e"});
  UniqueFd manager = connectSeqpacket(platform.socket());
  ASSERT_TRUE(manager.valid());
  wire::Versions spoken;
  ASSERT_EQ(wire::awaitGreeting(manager.get(), wire::kGreetingTimeoutMs, &spoken), kOk);
  EXPECT_EQ(spoken.lowest, 3u);
  EXPECT_EQ(spoken.highest, 4u);
  wire::FrameHeader lookup;  // a version 3 header, as the last release writes it
  lookup.code = manager::kLookupService;
  Parcel name;
  ASSERT_EQ(name.writeString16(String16("echo")), kOk);
  ASSERT_EQ(wire::sendFrame(manager.get(), lookup, name), kOk);
  wire::Frame found;
  ASSERT_EQ(wire::receiveFrame(manager.get(), &found, wire::Descriptors::kFromManager), kOk);
  EXPECT_EQ(found.header.version, wire::kVersion3);
  ASSERT_EQ(found.header.status, kOk);
  ASSERT_TRUE(found.connection.valid());
  ParcelReader in(found.payload);
  uint64_t hostId = 0;
  uint32_t handle = 0;
  ASSERT_EQ(in.readUint64(&hostId), kOk);
  ASSERT_EQ(in.readUint32(&handle), kOk);
  EXPECT_EQ(in.position(), found.payload.dataSize());  // nothing a version 3 reader would not read
  for (int32_t value : {5, 6}) {
    wire::FrameHeader call;
    call.handle = handle;
    call.code = 1;
    ASSERT_EQ(wire::sendFrame(found.connection.get(), call, withInt(value)), kOk);
    wire::Frame reply;
    ASSERT_EQ(wire::receiveFrame(found.connection.get(), &reply), kOk);
    EXPECT_EQ(reply.header.version, wire::kVersion3);
    EXPECT_EQ(reply.header.kind, wire::FrameKind::kReply);
    EXPECT_EQ(reply.payload.readInt32(), value);
  }
}

// The programs of the last release (protocol version 3), when the build made them (the test
// script builds them from the history): its tarvik and ovixctl against this manager and host, and
// its host against this manager and these clients.
TEST(CallModel, TheLastReleasesProgramsWorkWithThisOne) {
  const char* folder = std::getenv("OVIX_LAST_RELEASE_BIN");
  if (!folder || !*folder) GTEST_SKIP() << "OVIX_LAST_RELEASE_BIN names no build of the last release";
  const std::string old = folder;
  Platform platform;
  platform.startStub({"echo=e"});
  const Result listed = run({old + "/tarvik", "list"}, platform.env());
  EXPECT_EQ(listed.out, "Found 1 services:\n0\techo: [e]\n");
  EXPECT_EQ(listed.status, 0) << listed.err;
  const Result called = run({old + "/tarvik", "call", "echo", "1", "i32", "7"}, platform.env());
  EXPECT_EQ(called.status, 0) << called.err;
  EXPECT_EQ(called.out, platform.tarvik({"call", "echo", "1", "i32", "7"}).out);
  // Its host, called by this release's tools.
  const pid_t oldHost = start({old + "/ovix-stub", "oldecho=e"}, platform.env(), true);
  const Result now = platform.tarvik({"call", "oldecho", "1", "i32", "7"});
  EXPECT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(now.out, called.out);
  const Result both = run({old + "/ovixctl", "call", "oldecho", "1", "i32", "8"}, platform.env());
  EXPECT_EQ(both.status, 0) << both.err;
  ::kill(oldHost, SIGTERM);
}

}  // namespace
}  // namespace e2e
