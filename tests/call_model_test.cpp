// The call model, end to end through the public API: many calls in flight on one connection, a
// call past its limit ending alone at either end, and peers of the last release (protocol version
// 3) talking to this one.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include <sys/stat.h>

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

// A raw peer of version 4, written from the protocol alone: a connection to the host of `names`,
// and the handles to call them by.
struct RawPeer {
  OwnedSocket connection;
  std::vector<uint32_t> handles;
};

RawPeer lookUp(const Platform& platform, const std::vector<const char*>& names) {
  RawPeer peer;
  UniqueFd manager = connectSeqpacket(platform.socket());
  EXPECT_EQ(wire::awaitGreeting(manager.get()), kOk);
  for (const char* name : names) {
    wire::FrameHeader lookup;
    lookup.version = wire::kVersion4;
    lookup.code = manager::kLookupService;
    lookup.id = 1;
    Parcel payload;
    EXPECT_EQ(payload.writeString16(String16(name)), kOk);
    EXPECT_EQ(wire::sendFrame(manager.get(), lookup, payload), kOk);
    wire::Frame found;  // the connection comes with the first name of the host
    EXPECT_EQ(wire::receiveFrame(manager.get(), &found, wire::Descriptors::kFromManager), kOk);
    ParcelReader in(found.payload);
    uint64_t hostId = 0;
    uint32_t handle = 0, version = 0;
    EXPECT_EQ(in.readUint64(&hostId), kOk);
    EXPECT_EQ(in.readUint32(&handle), kOk);
    peer.handles.push_back(handle);
    if (!found.connection.valid()) continue;
    EXPECT_EQ(in.readUint32(&version), kOk);
    EXPECT_EQ(version, wire::kVersion4);
    peer.connection = std::move(found.connection);
  }
  return peer;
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

  const RawPeer peer = lookUp(platform, {"caller"});
  ASSERT_TRUE(peer.connection.valid());
  const int fd = peer.connection.get();
  const uint32_t handle = peer.handles[0];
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

// A pool host (ovix-test-pool-host) of services named PREFIX..., and this process's calls to them.
class PoolHost {
 public:
  PoolHost(const Platform& platform, const std::string& prefix, const std::string& threads = "")
      : prefix_(prefix) {
    std::vector<std::string> argv = {binaryPath("ovix-test-pool-host"), prefix};
    if (!threads.empty()) argv.insert(argv.end(), {"--threads", threads});
    pid_ = start(argv, platform.env(), true);
    manager_ = ServiceManager::connect(platform.socket());
  }
  ~PoolHost() {
    ::kill(pid_, SIGTERM);
    EXPECT_NE(waitFor(pid_, 10), -1);
  }
  PoolHost(const PoolHost&) = delete;
  PoolHost& operator=(const PoolHost&) = delete;

  sp<IBinder> service(const std::string& name) const {
    sp<IBinder> binder;
    if (manager_) binder = manager_->lookupService(String16((prefix_ + name).c_str()));
    EXPECT_TRUE(binder) << prefix_ << name;
    return binder;
  }
  // Calls `name`'s `code` with `data`, within 15 s: its status, and the reply in `reply`.
  status_t call(const std::string& name, uint32_t code, const Parcel& data = Parcel(),
                Parcel* reply = nullptr, uint32_t flags = 0) const {
    Parcel ignored;
    const sp<IBinder> binder = service(name);
    return binder ? binder->sendTransactionWithin(code, data, reply ? reply : &ignored, flags, 15000)
                  : kDeadObject;
  }
  // Returns once `n` calls wait at the gates.
  status_t await(int n) const { return call("control", 2, withInt(n)); }
  status_t release() const { return call("control", 1); }
  int32_t most(const std::string& name) const {
    Parcel reply;
    return call(name, 3, Parcel(), &reply) == kOk ? reply.readInt32() : -1;
  }

 private:
  std::string prefix_;
  pid_t pid_;
  sp<ServiceManager> manager_;
};

// Slow calls of four clients (other processes) on four objects, and four of this one's on an
// object that takes calls at once, all run at once, while a fast call is answered; an object
// called one at a time takes its calls one at a time.
TEST(CallModel, SlowCallsRunAtOnceOnOtherObjectsAndAFastCallIsAnsweredMeanwhile) {
  Platform platform;
  const PoolHost host(platform, "a.");
  std::vector<pid_t> clients;
  for (const char* gate : {"a.gate1", "a.gate1", "a.gate2", "a.gate3", "a.gate4"}) {
    clients.push_back(start({binaryPath("tarvik"), "call", gate, "1"}, platform.env(), false));
  }
  std::vector<std::thread> wide;
  std::atomic<int> failed = 0;
  for (int i = 0; i < 4; ++i) {
    wide.emplace_back([&] { failed += host.call("wide", 1) != kOk; });
  }
  ASSERT_EQ(host.await(8), kOk);
  Parcel reply;  // an object none of them holds
  ASSERT_EQ(host.call("order", 2, Parcel(), &reply), kOk);
  EXPECT_EQ(reply.readInt32(), 0);
  EXPECT_EQ(host.release(), kOk);
  for (std::thread& thread : wide) thread.join();
  for (pid_t client : clients) EXPECT_EQ(waitFor(client, 30), 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(host.most("gate1"), 1);
  EXPECT_EQ(host.most("wide"), 4);
}

Parcel withNames(const std::vector<std::string>& names) {
  Parcel parcel;
  for (const std::string& name : names) EXPECT_EQ(parcel.writeString16(String16(name.c_str())), kOk);
  return parcel;
}

// Nested calls across hosts of one thread each complete: the thread that waits for its reply
// serves the calls of its chain, on whatever connection they come, into an object called one at a
// time as well; past the bound of nested calls the chain is refused.
TEST(CallModel, ChainsOfNestedCallsAcrossHostsOfOneThreadComplete) {
  Platform platform;
  const PoolHost a(platform, "a.", "1"), b(platform, "b.", "1"), c(platform, "c.", "1");
  std::vector<std::string> endless;  // past the 16 calls a thread may serve inside its waits
  for (int i = 0; i <= 16; ++i) endless.insert(endless.end(), {"b.chain", "a.chain"});
  const struct {
    const char* what;
    std::vector<std::string> after;  // the hosts a.chain's call passes on to
    status_t status;
    int32_t answer;
  } cases[] = {
      {"a -> b -> a2", {"b.chain", "a.chain2"}, kOk, 3},
      {"a -> b -> c -> a2", {"b.chain", "c.chain", "a.chain2"}, kOk, 4},
      {"a -> b -> a, back into the object that waits", {"b.chain", "a.chain"}, kOk, 3},
      {"back and forth without end", endless, kLimitExceeded, 0},
  };
  for (const auto& test : cases) {
    Parcel reply;
    EXPECT_EQ(a.call("chain", 1, withNames(test.after), &reply), test.status) << test.what;
    if (test.status == kOk) {
      EXPECT_EQ(reply.readInt32(), test.answer) << test.what;
    }
  }
  // Each host still serves.
  Parcel reply;
  EXPECT_EQ(c.call("chain", 1, withNames({"a.chain", "b.chain"}), &reply), kOk);
  EXPECT_EQ(reply.readInt32(), 3);
}

// One sender's one-way calls to an object run in the order sent, and its two-way call waits behind
// them; a quiet client's call is taken in turn with a bursting client's, not after its burst.
TEST(CallModel, OneWayCallsRunInOrderAndClientsTakeTurns) {
  Platform platform;
  const PoolHost host(platform, "a.");
  constexpr int32_t kBurst = 12;
  for (int32_t n = 0; n < kBurst; ++n) {  // the first waits at the gate, the rest behind it
    ASSERT_EQ(host.call("order", 3, withInt(n), nullptr, kFlagOneWay), kOk);
  }
  ASSERT_EQ(host.await(1), kOk);  // read after the burst, on the same connection
  const RawPeer quiet = lookUp(platform, {"a.order", "a.control"});
  ASSERT_TRUE(quiet.connection.valid());
  const auto send = [&](uint32_t handle, uint32_t code, uint32_t id, int32_t value) {
    wire::FrameHeader header;
    header.version = wire::kVersion4;
    header.handle = handle;
    header.code = code;
    header.id = id;
    EXPECT_EQ(wire::sendFrame(quiet.connection.get(), header, withInt(value)), kOk);
  };
  const auto replyTo = [&](uint32_t id) {
    wire::Frame frame;
    EXPECT_EQ(wire::receiveFrame(quiet.connection.get(), &frame), kOk);
    EXPECT_EQ(frame.header.id, id);
    return frame.header.status;
  };
  send(quiet.handles[0], 1, 1, 99);
  send(quiet.handles[1], 2, 2, 1);  // answered once the host has read the note before it
  EXPECT_EQ(replyTo(2), kOk);
  EXPECT_EQ(host.release(), kOk);
  EXPECT_EQ(replyTo(1), kOk);
  Parcel reply;
  ASSERT_EQ(host.call("order", 2, Parcel(), &reply), kOk);
  std::vector<int32_t> noted(static_cast<size_t>(reply.readInt32()));
  for (int32_t& n : noted) n = reply.readInt32();
  std::vector<int32_t> expected = {0, 99};
  for (int32_t n = 1; n < kBurst; ++n) expected.push_back(n);
  EXPECT_EQ(noted, expected);
}

// Another user's calls that never return hold that user's share of the pool, never every thread:
// root's calls still run, as many at once as they ask for.
TEST(CallModel, AnotherUsersCallsThatNeverReturnHoldOnlyItsShare) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Platform platform;
  ::chmod(platform.folder().c_str(), 0755);
  const PoolHost host(platform, "a.", "16");
  std::vector<pid_t> theirs;
  // Twice their share, and within the 16 connections of one user a host's handovers may queue.
  for (int i = 0; i < 8; ++i) {
    theirs.push_back(start({binaryPath("tarvik"), "call", "a.wide", "1"}, platform.env(), false, 0,
                           becomeOtherUser));
  }
  ASSERT_EQ(host.await(4), kOk);  // 16 threads: a quarter for each user
  std::vector<std::thread> ours;
  std::atomic<int> failed = 0;
  for (int i = 0; i < 8; ++i) {
    ours.emplace_back([&] { failed += host.call("wide", 1) != kOk; });
  }
  EXPECT_EQ(host.await(12), kOk);
  EXPECT_EQ(host.release(), kOk);
  for (std::thread& thread : ours) thread.join();
  for (pid_t pid : theirs) EXPECT_EQ(waitFor(pid, 30), 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(host.most("wide"), 12);
}

}  // namespace
}  // namespace e2e
