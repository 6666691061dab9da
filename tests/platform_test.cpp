// The platform across processes: the daemon, hosts built on the library, stub hosts, and
// clients, with faults injected from outside.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <sys/stat.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <ovix/binder.h>
#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "wire/frame.h"
#include "wire/manager_connection.h"
#include "harness.h"
#include "other_user.h"
#include "wire/socket.h"

namespace e2e {
namespace {

using namespace ovix;
using Clock = std::chrono::steady_clock;

Parcel withInt(int32_t value) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInt32(value), kOk);
  return parcel;
}

std::vector<std::u16string> names(const Vector<String16>& list) {
  std::vector<std::u16string> units;
  for (const String16& name : list) units.push_back(name.units());
  return units;
}

// A service of this test process, served by a ServiceHost on a thread of its own.
class Doubler : public LocalBinder {
 public:
  Doubler() : LocalBinder(String16("test.IDoubler")) {}

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code != 1) return kUnknownTransaction;
    return reply->writeInt32(2 * ParcelReader(data).readInt32());
  }
};

// A service that only answers the interface query, with the name it is given.
class Echo : public LocalBinder {
 public:
  explicit Echo(const char* interfaceName) : LocalBinder(String16(interfaceName)) {}
};

class ThreadHost {
 public:
  explicit ThreadHost(const std::string& socket) : host_(ServiceHost::connect(socket)) {}
  ~ThreadHost() {
    if (thread_.joinable()) {
      host_->stop();
      thread_.join();
    }
  }
  ServiceHost& operator*() { return *host_; }
  ServiceHost* operator->() { return host_.get(); }
  void serve() {
    thread_ = std::thread([this] { result_ = host_->run(); });
  }
  status_t join() {
    thread_.join();
    return result_;
  }

 private:
  std::unique_ptr<ServiceHost> host_;
  std::thread thread_;
  status_t result_ = kUnknownError;
};

TEST(ServicePlatform, RegistersLooksUpAndCallsAcrossProcesses) {
  Platform platform;
  sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
  ASSERT_TRUE(manager);
  EXPECT_TRUE(names(manager->enumerateServices()).empty());

  ThreadHost host(platform.socket());
  ASSERT_EQ(host->addService(String16("doubler"), sp<IBinder>(new Doubler())), kOk);
  ASSERT_EQ(host->addService(String16("Doubler2"), sp<IBinder>(new Doubler())), kOk);
  EXPECT_EQ(host->addService(String16(), sp<IBinder>(new Doubler())), kBadValue);
  host.serve();
  platform.startStub({"other=o.IOther"});

  EXPECT_EQ(names(manager->enumerateServices()),
            (std::vector<std::u16string>{u"Doubler2", u"doubler", u"other"}));
  EXPECT_FALSE(manager->lookupService(String16("missing")));

  sp<IBinder> doubler = manager->lookupService(String16("doubler"));
  ASSERT_TRUE(doubler);
  Parcel reply;
  ASSERT_EQ(doubler->sendTransaction(1, withInt(21), &reply), kOk);
  EXPECT_EQ(reply.readInt32(), 42);
  EXPECT_EQ(doubler->sendTransaction(9, withInt(1), &reply), kUnknownTransaction);
  ASSERT_EQ(doubler->sendTransaction(kInterfaceQueryCode, Parcel(), &reply), kOk);
  EXPECT_EQ(reply.readString16(), String16("test.IDoubler"));
  // A one-way call returns at once; the connection stays in step for the next call.
  EXPECT_EQ(doubler->sendTransaction(1, withInt(1), nullptr, kFlagOneWay), kOk);
  ASSERT_EQ(doubler->sendTransaction(1, withInt(5), &reply), kOk);
  EXPECT_EQ(reply.readInt32(), 10);

  sp<IBinder> other = manager->lookupService(String16("other"));
  ASSERT_TRUE(other);
  Parcel request = withInt(77);
  ASSERT_EQ(other->sendTransaction(5, request, &reply), kOk);
  EXPECT_EQ(reply.readInt32(), 77);                             // the stub echoes
  ASSERT_EQ(other->sendTransaction(6, Parcel(), &reply), kOk);  // an empty request, too
  EXPECT_EQ(reply.dataSize(), 0u);
}

// A call past its limit ends alone: its late reply is told from the next call's by its id and
// dropped, and the connection, with everything on it, stays.
TEST(ServicePlatform, ATransactionPastItsTimeLimitEndsAloneAndItsConnectionStays) {
  class Told : public DeathRecipient {
   public:
    void objectDied(const sp<IBinder>&) override { ++told; }
    std::atomic<int> told = 0;
  };
  Platform platform;
  platform.startStub({"--delay", "300", "slow=s"});
  sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
  ASSERT_TRUE(manager);
  sp<IBinder> slow = manager->lookupService(String16("slow"));
  ASSERT_TRUE(slow);
  const sp<Told> recipient(new Told());
  ASSERT_EQ(slow->watchDeath(recipient), kOk);
  Parcel reply;
  const auto started = Clock::now();
  EXPECT_EQ(slow->sendTransactionWithin(5, withInt(1), &reply, 0, 50), kTimedOut);
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(250));
  // The host answers the first call late, then this one: each reply to its own call.
  ASSERT_EQ(slow->sendTransactionWithin(5, withInt(2), &reply, 0, 5000), kOk);
  EXPECT_EQ(reply.readInt32(), 2);
  // A deadline is the same limit, by what is left of it.
  const auto before = Clock::now();
  EXPECT_EQ(slow->sendTransactionWithin(5, withInt(3), &reply, 0, Deadline::in(50)), kTimedOut);
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(250));
  EXPECT_EQ(slow->unwatchDeath(recipient), kOk);
  EXPECT_EQ(recipient->told, 0);
}

TEST(ServicePlatform, CarriesTransactionsUpToTheLimitAndRefusesLarger) {
  Platform platform;
  platform.startStub({"echo=e"});
  sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
  sp<IBinder> echo = manager->lookupService(String16("echo"));
  ASSERT_TRUE(echo);
  std::vector<uint8_t> bytes(kMaxTransactionSize);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  Parcel request;
  EXPECT_EQ(request.setData(bytes.data(), bytes.size()), kOk);
  Parcel reply;
  ASSERT_EQ(echo->sendTransaction(1, request, &reply), kOk);  // out and back in a memfd
  ASSERT_EQ(reply.dataSize(), bytes.size());
  EXPECT_EQ(std::memcmp(reply.data(), bytes.data(), bytes.size()), 0);

  EXPECT_EQ(request.writeInt32(0), kOk);  // one word over
  EXPECT_EQ(echo->sendTransaction(1, request, &reply), kTooLarge);
  EXPECT_EQ(reply.dataSize(), 0u);
  // Refused before sending: the connection is still good.
  ASSERT_EQ(echo->sendTransaction(1, withInt(5), &reply), kOk);
  EXPECT_EQ(reply.readInt32(), 5);
}

TEST(ServicePlatform, LetsTheSameUserTakeOverALiveHostsName) {
  Platform platform;
  ThreadHost first(platform.socket());
  ThreadHost second(platform.socket());
  ASSERT_EQ(first->addService(String16("taken"), sp<IBinder>(new Doubler())), kOk);
  EXPECT_EQ(first->addService(String16("taken"), sp<IBinder>(new Doubler())), kOk);
  EXPECT_EQ(second->addService(String16("taken"), sp<IBinder>(new Echo("second"))), kOk);
  EXPECT_EQ(second->addService(String16(std::u16string(256, u'x')), sp<IBinder>(new Doubler())),
            kBadValue);
  second.serve();
  sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
  Parcel reply;
  ASSERT_EQ(manager->lookupService(String16("taken"))
                ->sendTransaction(kInterfaceQueryCode, Parcel(), &reply),
            kOk);
  EXPECT_EQ(reply.readString16(), String16("second"));
}

TEST(RegistrationPolicy, LetsOnlyAllowedUsersRegisterAndNobodyTakeAnotherUsersName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // reachable by the other user
  const std::string strict = dir.path() + "/strict";
  const std::string open = dir.path() + "/open";
  pid_t strictManager = start({binaryPath("ovix-servicemanager"), "--socket", strict}, {}, true);
  pid_t openManager = start(
      {binaryPath("ovix-servicemanager"), "--socket", open, "--allow-uid", "65534"}, {}, true);
  ThreadHost rootHost(open);
  ASSERT_EQ(rootHost->addService(String16("root.name"), sp<IBinder>(new Doubler())), kOk);

  const auto registerAs = [](const std::string& socket, const char* name) {
    return [socket, name]() -> std::string {
      auto host = ServiceHost::connect(socket);
      if (!host) return "cannot connect";
      return statusName(host->addService(String16(name), sp<IBinder>(new Doubler())));
    };
  };
  EXPECT_EQ(asOtherUser(registerAs(strict, "user.name")), "PERMISSION_DENIED");
  EXPECT_EQ(asOtherUser(registerAs(open, "user.name")), "OK");  // allowed with --allow-uid
  EXPECT_EQ(asOtherUser(registerAs(open, "root.name")), "ALREADY_EXISTS");  // root's stays root's
  // Lookups and listing are open to every user.
  EXPECT_EQ(asOtherUser([open] {
              auto manager = ServiceManager::connect(open);
              return manager && manager->lookupService(String16("root.name")) &&
                             manager->enumerateServices().size() == 1
                         ? ""
                         : "not looked up or listed";
            }),
            "");
  ::kill(strictManager, SIGTERM);
  ::kill(openManager, SIGTERM);
  EXPECT_EQ(waitFor(strictManager, 10), 0);
  EXPECT_EQ(waitFor(openManager, 10), 0);
}

TEST(ServicePlatform, DropsTheNamesOfAHostThatDiesAndAnswersItsCallersAtOnce) {
  Platform platform;
  pid_t stub = platform.startStub({"a=x", "b=x"});
  platform.startStub({"survivor=s"});
  sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
  sp<IBinder> a = manager->lookupService(String16("a"));
  ASSERT_TRUE(a);
  ASSERT_EQ(::kill(stub, SIGKILL), 0);
  ::waitpid(stub, nullptr, 0);

  const auto started = Clock::now();
  Parcel reply;
  EXPECT_EQ(a->sendTransaction(1, withInt(1), &reply), kDeadObject);
  EXPECT_EQ(a->sendTransaction(1, withInt(1), &reply), kDeadObject);  // and stays dead
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(reply.dataSize(), 0u);

  // The manager sees the close in its own time; wait for it, boundedly.
  for (int i = 0; i < 500 && manager->lookupService(String16("b")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(names(manager->enumerateServices()), (std::vector<std::u16string>{u"survivor"}));
}

// waitForService returns as soon as a host registers the name, and each other way it can end.
TEST(ServicePlatform, WaitForServiceEndsWithTheServiceOrSaysWhyNot) {
  Platform platform;
  sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
  sp<IBinder> binder;
  struct Case {
    const char16_t* name;
    int timeoutMs;
    status_t status;
  };
  for (const Case& c : {Case{u"", 5000, kBadValue}, Case{u"a b", 5000, kBadValue},
                        Case{u"late", 100, kTimedOut}, Case{u"late", 0, kTimedOut}}) {
    EXPECT_EQ(manager->waitForService(String16(c.name), c.timeoutMs, &binder), c.status);
    EXPECT_FALSE(binder);
  }
  // A name registered while the caller waits (no limit), and again, now there already.
  ThreadHost host(platform.socket());
  auto registering = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return host->addService(String16("late"), sp<IBinder>(new Doubler()));
  });
  ASSERT_EQ(manager->waitForService(String16("late"), -1, &binder), kOk);
  ASSERT_EQ(registering.get(), kOk);
  host.serve();
  Parcel reply;
  ASSERT_EQ(binder->sendTransaction(1, withInt(21), &reply), kOk);
  EXPECT_EQ(reply.readInt32(), 42);
  EXPECT_EQ(manager->waitForService(String16("late"), 0, &binder), kOk);
  // The manager going away ends a wait at once.
  auto waiting = std::async(std::launch::async, [&] {
    sp<IBinder> never;
    return manager->waitForService(String16("never"), -1, &never);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(platform.stopManager(), 0);
  EXPECT_EQ(waiting.get(), kDeadObject);
}

TEST(ServicePlatform, HostRunEndsWhenTheManagerGoesIfItDoesNotReconnect) {
  Platform platform;
  ThreadHost host(platform.socket());
  host->setReconnect(false);
  ASSERT_EQ(host->addService(String16("d"), sp<IBinder>(new Doubler())), kOk);
  host.serve();
  sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
  sp<IBinder> d = manager->lookupService(String16("d"));
  EXPECT_EQ(platform.stopManager(), 0);
  EXPECT_EQ(host.join(), kDeadObject);
  // The client's own connection to the service outlives neither.
  Parcel reply;
  EXPECT_EQ(d->sendTransaction(1, withInt(1), &reply), kDeadObject);
  EXPECT_FALSE(manager->isConnected());
  EXPECT_FALSE(manager->lookupService(String16("d")));
  EXPECT_TRUE(names(manager->enumerateServices()).empty());
}

TEST(ServicePlatform, DefaultServiceManagerFollowsTheEnvironmentAndReconnects) {
  TempDir dir;
  ::setenv("OVIX_SERVICE_MANAGER", (dir.path() + "/none").c_str(), 1);
  EXPECT_FALSE(defaultServiceManager());
  {
    Platform platform;
    ::setenv("OVIX_SERVICE_MANAGER", platform.socket().c_str(), 1);
    sp<ServiceManager> first = defaultServiceManager();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first == defaultServiceManager());  // one connection per process
  }
  Platform again;
  ::setenv("OVIX_SERVICE_MANAGER", again.socket().c_str(), 1);
  sp<ServiceManager> second = defaultServiceManager();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->isConnected());
  ::unsetenv("OVIX_SERVICE_MANAGER");
}

// A raw peer that breaks the rules must be cut off alone; everybody else carries on.
class MisbehavingPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<Platform>();
    platform_->startStub({"steady=s.ISteady"});
    baseline_ = descriptorCount(platform_->managerPid());
  }
  // Lookups and calls still work for a well-behaved client.
  void expectServing() {
    sp<ServiceManager> manager = ServiceManager::connect(platform_->socket());
    ASSERT_TRUE(manager);
    sp<IBinder> steady = manager->lookupService(String16("steady"));
    ASSERT_TRUE(steady);
    Parcel reply;
    EXPECT_EQ(steady->sendTransaction(1, withInt(3), &reply), kOk);
    EXPECT_EQ(reply.readInt32(), 3);
  }
  // Waits until the manager holds no more descriptors than at the start.
  void expectNoLeak() {
    int count = 0;
    for (int i = 0; i < 500; ++i) {
      count = descriptorCount(platform_->managerPid());
      if (count <= baseline_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count, baseline_);
  }
  // True once the manager has closed `fd` (reads end or fail).
  static bool closedByPeer(int fd) {
    char buffer[256];
    for (int i = 0; i < 100000; ++i) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  UniqueFd connectRaw() { return connectSeqpacket(platform_->socket()); }

  std::unique_ptr<Platform> platform_;
  int baseline_ = 0;
};

TEST_F(MisbehavingPeers, GarbageDisconnectsOnlyTheSender) {
  UniqueFd silent = connectRaw();  // connects and says nothing
  UniqueFd garbage = connectRaw();
  ASSERT_EQ(::send(garbage.get(), "not a frame at all", 18, 0), 18);
  EXPECT_TRUE(closedByPeer(garbage.get()));
  expectServing();
  garbage.reset();
  silent.reset();
  expectNoLeak();
}

// A peer of an older or a newer version is told, in a greeting any version can read, which
// versions the manager speaks, and let go; nobody else notices.
TEST_F(MisbehavingPeers, APeerOfAnotherVersionIsToldWhichVersionsTheManagerSpeaks) {
  using namespace wire;
  for (const uint8_t version : {uint8_t{2}, uint8_t{5}, uint8_t{255}}) {
    UniqueFd peer = connectRaw();
    Frame greeting;
    ASSERT_EQ(receiveFrame(peer.get(), &greeting, Descriptors::kRefused, false), kOk);
    Versions spoken;
    ASSERT_TRUE(readVersions(greeting.payload, &spoken));
    EXPECT_EQ(greeting.header.status, kOk);
    EXPECT_EQ(spoken.lowest, 3u);
    EXPECT_EQ(spoken.highest, 4u);
    // A list request, as that version would mark it.
    FrameHeader request;
    request.code = 3;
    uint8_t bytes[kHeaderSize];
    encodeHeader(request, bytes);
    bytes[4] = version;
    ASSERT_EQ(::send(peer.get(), bytes, sizeof bytes, 0), ssize_t{kHeaderSize});
    uint8_t answer[64];
    ASSERT_EQ(::recv(peer.get(), answer, sizeof answer, 0), ssize_t{kHeaderSize + 8});
    const std::vector<uint8_t> expected = {
        0x46, 0x58, 0x56, 0x4F, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0xA3, 0xFF, 0xFF, 0xFF,  // VERSION_MISMATCH, -93
        8, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + kHeaderSize + 8), expected) << int(version);
    EXPECT_TRUE(closedByPeer(peer.get()));
  }
  expectServing();
  expectNoLeak();
}

TEST_F(MisbehavingPeers, AFrameCarryingTheMostDescriptorsIsRefusedWithoutALeak) {
  UniqueFd peer = connectRaw();
  uint8_t header[wire::kHeaderSize];
  wire::FrameHeader h;
  h.code = 3;
  wire::encodeHeader(h, header);
  const iovec iov{header, sizeof header};
  int fds[253];  // SCM_MAX_FD: the most one message can carry
  std::fill(std::begin(fds), std::end(fds), peer.get());
  // The manager's socket refuses descriptors in the kernel; where it cannot, the manager takes
  // them, disposes of them and cuts the sender off.
  if (sendWithDescriptors(peer.get(), &iov, 1, fds, 253, 0) < 0) {
    EXPECT_EQ(errno, EPERM);
  } else {
    EXPECT_TRUE(closedByPeer(peer.get()));
  }
  expectServing();
  peer.reset();
  expectNoLeak();
}

TEST_F(MisbehavingPeers, ManyConnectionsComeAndGoWithoutALeak) {
  std::vector<UniqueFd> peers;
  for (int i = 0; i < 300; ++i) peers.push_back(connectRaw());
  for (const UniqueFd& peer : peers) ASSERT_TRUE(peer.valid());
  expectServing();
  peers.clear();
  expectNoLeak();
}

}  // namespace
}  // namespace e2e
