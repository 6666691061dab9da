// One connection per client and host: what a client holds, what a host holds, who a service sees
// calling, and what a crowd of another user's processes can and cannot do to a host.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ovix/binder.h>
#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "wire/descriptor_reaper.h"
#include "wire/descriptors.h"
#include "wire/frame.h"
#include "wire/manager_connection.h"
#include "harness.h"
#include "other_user.h"
#include "wire/manager_protocol.h"
#include "wire/socket.h"

namespace e2e {
namespace {

using namespace ovix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Parcel withInt(int32_t value) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInt32(value), kOk);
  return parcel;
}

// This process's descriptors, once those handed to the closer threads are closed.
int ownDescriptors() {
  if (!closedSoonEnough(5000)) return -1;
  return descriptorCount(::getpid());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child's report: what failed, on standard error, and a status that names the step.
int failed(int step, const char* what) {
  std::fprintf(stderr, "child step %d failed: %s\n", step, what);
  return step;
}

TEST(ConnectionModel, AClientHoldingTenThousandReferencesUsesOneConnectionPerHost) {
  Platform platform;
  std::vector<std::string> specsA, specsB;
  for (int i = 0; i < 10; ++i) {
    specsA.push_back("a" + std::to_string(i) + "=a.I");
    specsB.push_back("b" + std::to_string(i) + "=b.I");
  }
  const pid_t hostA = platform.startStub(specsA);
  platform.startStub(specsB);
  for (const char* spec : {"c0=c.I", "d0=d.I", "e0=e.I", "f0=f.I"}) platform.startStub({spec});
  const int hostABefore = descriptorCount(hostA);

  // The client runs under the stock limit of 1,024 descriptors; it tells us when it holds its
  // references, and waits while we count the host's descriptors.
  int held[2], counted[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(counted, O_CLOEXEC), 0);
  const pid_t client = ::fork();
  if (client == 0) {
    const rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(failed(1, "setrlimit"));
    sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
    if (!manager) std::_Exit(failed(2, "connect"));
    const int baseline = ownDescriptors();
    std::vector<sp<IBinder>> references;
    for (int i = 0; i < 10000; ++i) {
      const std::string name = (i % 2 ? "a" : "b") + std::to_string(i / 2 % 10);
      sp<IBinder> binder = manager->lookupService(String16(name.c_str()));
      if (!binder) std::_Exit(failed(3, name.c_str()));
      references.push_back(binder);
    }
    if (ownDescriptors() != baseline + 2) std::_Exit(failed(4, "not one descriptor per host"));
    char byte = 1;
    if (::write(held[1], &byte, 1) != 1 || ::read(counted[0], &byte, 1) != 1) std::_Exit(5);
    for (size_t i = 0; i < references.size(); ++i) {
      Parcel reply;
      const auto value = static_cast<int32_t>(i);
      if (references[i]->sendTransaction(7, withInt(value), &reply) != kOk ||
          reply.readInt32() != value) {
        std::_Exit(failed(6, "a call on a shared connection"));
      }
    }
    // Threads calling through one connection at once each get their own replies.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          Parcel reply;
          const int32_t value = t * 100000 + i;
          if (references[static_cast<size_t>(2 * i + 1)]->sendTransaction(7, withInt(value),
                                                                          &reply) != kOk ||
              reply.readInt32() != value) {
            ++wrong;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (wrong != 0) std::_Exit(failed(7, "a thread got another's reply"));
    // Connections outlive their references only while they are among the four used last: after
    // four other hosts, looking the first one up again makes a new connection.
    references.clear();
    if (ownDescriptors() != baseline + 2) std::_Exit(failed(8, "recent connections closed"));
    for (const char* name : {"c0", "d0", "e0", "f0"}) {
      if (!manager->lookupService(String16(name))) std::_Exit(failed(9, name));
    }
    if (ownDescriptors() != baseline + 4) std::_Exit(failed(10, "old connections kept"));
    sp<IBinder> again = manager->lookupService(String16("a3"));
    Parcel reply;
    if (!again || again->sendTransaction(7, withInt(9), &reply) != kOk || reply.readInt32() != 9) {
      std::_Exit(failed(11, "a host looked up again"));
    }
    std::_Exit(ownDescriptors() == baseline + 4 ? 0 : failed(12, "descriptors after lookup"));
  }
  ::close(held[1]);
  ::close(counted[0]);
  char byte = 0;
  pollfd p{held[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  EXPECT_EQ(::read(held[0], &byte, 1), 1);
  EXPECT_EQ(descriptorCount(hostA), hostABefore + 1) << "a host holds one connection per client";
  EXPECT_EQ(::write(counted[1], &byte, 1), 1);
  EXPECT_EQ(waitFor(client, 120), 0);
  ::close(held[0]);
  ::close(counted[1]);
}

TEST(ConnectionModel, AHostThatGoesAwayFailsEveryReferenceAtOnce) {
  Platform platform;
  const pid_t host = platform.startStub({"x=x.I", "y=y.I"});
  sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
  std::vector<sp<IBinder>> references;
  for (int i = 0; i < 200; ++i) {
    references.push_back(manager->lookupService(String16(i % 2 ? "x" : "y")));
  }
  ASSERT_TRUE(references.back());
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  EXPECT_EQ(platform.waitForHost(host, 10), 128 + SIGKILL);
  const auto started = Clock::now();
  for (const sp<IBinder>& reference : references) {
    Parcel reply;
    EXPECT_EQ(reference->sendTransaction(1, withInt(1), &reply), kDeadObject);
  }
  EXPECT_LT(Clock::now() - started, 1s);
}

// A service that answers with who called it.
class WhoAmI : public LocalBinder {
 public:
  WhoAmI() : LocalBinder(String16("test.IWhoAmI")) {}

 protected:
  status_t onTransaction(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
    const std::optional<Credentials> caller = ServiceHost::callingIdentity();
    if (!caller) return kInvalidOperation;
    EXPECT_EQ(reply->writeUint32(caller->uid), kOk);
    EXPECT_EQ(reply->writeUint32(caller->gid), kOk);
    return reply->writeInt32(caller->pid);
  }
};

TEST(ConnectionModel, AServiceSeesWhoCallsItAsTheKernelSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Platform platform;
  ::chmod(platform.folder().c_str(), 0755);  // reachable by the other user
  const std::string log = platform.folder() + "/calls.log";
  platform.startStub({"--log", log, "stub=s.I"});
  auto host = ServiceHost::connect(platform.socket());
  ASSERT_TRUE(host);
  ASSERT_EQ(host->addService(String16("whoami"), sp<IBinder>(new WhoAmI())), kOk);
  std::thread serving([&] { EXPECT_EQ(host->run(), kOk); });  // until stopped
  EXPECT_FALSE(ServiceHost::callingIdentity());               // nobody calls outside a transaction

  const auto whoCalls = [&](sp<ServiceManager> manager, int32_t expected[3]) {
    Parcel reply;
    sp<IBinder> whoami = manager->lookupService(String16("whoami"));
    return whoami && whoami->sendTransaction(1, Parcel(), &reply) == kOk &&
           reply.readInt32() == expected[0] && reply.readInt32() == expected[1] &&
           reply.readInt32() == expected[2];
  };
  int32_t root[3] = {0, static_cast<int32_t>(::getegid()), ::getpid()};
  EXPECT_TRUE(whoCalls(ServiceManager::connect(platform.socket()), root));
  const std::string socket = platform.socket();
  // The child is forked from this process, whose host thread and closer threads must be idle by
  // then: a fork while another thread holds an allocator's lock (as a sanitizer's may) would leave
  // the child that lock for good.
  ASSERT_TRUE(closedSoonEnough(5000));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(asOtherUser([&] {
              int32_t other[3] = {kOtherUid, kOtherUid, ::getpid()};
              if (!whoCalls(ServiceManager::connect(socket), other)) return "not seen as itself";
              // The stub's log names the caller's uid in its fifth field.
              Result call = run({binaryPath("tarvik"), "call", "stub", "5"}, platform.env());
              return call.status == 0 ? "" : "the call failed";
            }),
            "");
  EXPECT_EQ(readFile(log), "stub 1598968902 0 0 65534\nstub 5 0 16 65534\n");
  host->stop();
  serving.join();
}

TEST(ConnectionModel, ACrowdOfAnotherUsersProcessesCannotStopAHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr int kCrowd = 1200;
  Platform platform({"--limit", "connections-per-user=2000"});
  ::chmod(platform.folder().c_str(), 0755);
  // The host runs under the stock 1,024 descriptors, hard limit included.
  const pid_t host =
      start({binaryPath("ovix-stub"), "--no-reconnect", "target=t.I", "other=o.I"}, platform.env(),
            true, 1024);
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  std::vector<pid_t> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(release[1]);
      becomeOtherUser();
      // Each holds a reference and nothing else: its manager connection is dropped at once. It
      // reports what it got: 0 a refused lookup, 1 a reference the host refused, 2 one served.
      sp<IBinder> reference;
      if (sp<ServiceManager> manager = ServiceManager::connect(platform.socket())) {
        reference = manager->lookupService(String16("target"));
      }
      Parcel reply;
      char byte = !reference ? 0 : reference->sendTransaction(1, Parcel(), &reply) == kOk ? 2 : 1;
      [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
      n = ::read(release[0], &byte, 1);  // holds on until released
      std::_Exit(0);
    }
    ASSERT_GT(pid, 0);
    crowd.push_back(pid);
  }
  ::close(ready[1]);
  ::close(release[0]);
  int outcomes[3] = {};
  for (int i = 0; i < kCrowd; ++i) {
    char byte = 0;
    pollfd p{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the crowd did not get going";
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_TRUE(byte >= 0 && byte <= 2);
    ++outcomes[static_cast<int>(byte)];
  }
  // The host serves one user a quarter of what its 1,024 descriptors allow once 32 are kept back
  // (more where peers may pass descriptors: room for all one message can bring, and for closes).
  const int reserve = static_cast<int>(descriptorReserve(32));
  EXPECT_EQ(outcomes[2], (1024 - reserve) / 4) << outcomes[0] << " refused lookups";
  EXPECT_EQ(outcomes[0] + outcomes[1] + outcomes[2], kCrowd);
  // The host turned away what it could not take, and serves root as before.
  EXPECT_EQ(::kill(host, 0), 0) << "the host fell over";
  EXPECT_LE(descriptorCount(host), 1024);
  Result listed = platform.tarvik({"list"});
  EXPECT_EQ(listed.out, "Found 2 services:\n0\tother: [o.I]\n1\ttarget: [t.I]\n");
  Result call = platform.tarvik({"call", "target", "1", "i32", "7"});
  EXPECT_EQ(call.status, 0);
  EXPECT_NE(call.out.find("00000007"), std::string::npos) << call.out;
  ::close(release[1]);
  for (pid_t pid : crowd) EXPECT_EQ(waitFor(pid, 30), 0);
  ::close(ready[0]);
  EXPECT_EQ(platform.stopManager(), 0);
  EXPECT_EQ(waitFor(host, 10), 0);
}

TEST(ConnectionModel, LookupsWhileAHostIsBusyFailAloneAndNeverUnregisterIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Platform platform;
  ::chmod(platform.folder().c_str(), 0755);
  const std::string log = platform.folder() + "/slow.log";
  platform.startStub({"--delay", "3000", "--log", log, "slow=s.I", "also=s.I"});
  sp<IBinder> slow = ServiceManager::connect(platform.socket())->lookupService(String16("slow"));
  ASSERT_TRUE(slow);
  // Another user looks the host up from 400 connections of its own while it is in a slow call:
  // every lookup is answered at once, with a connection or (where the host's handovers queue past
  // its user's share) with NO_RESOURCES, and the host stays. Its
  // process is made before the slow call starts: forked while another thread allocates, it could
  // inherit an allocator lock that nobody will ever release.
  const std::string socket = platform.socket();
  ChildProcess crowd(ChildProcess::kOtherUser, [&](ChildProcess::Link& link) {
    link.awaitRelease();
    std::vector<sp<ServiceManager>> managers;
    std::vector<sp<IBinder>> references;
    int served = 0, refused = 0;
    for (int i = 0; i < 400; ++i) {
      sp<ServiceManager> manager = ServiceManager::connect(socket);
      if (!manager) return std::string("not connected");
      sp<IBinder> reference;
      const status_t status = manager->lookupService(String16("also"), &reference);
      served += status == kOk;
      refused += status == kNoResources;
      managers.push_back(manager);
      references.push_back(reference);
    }
    return served + refused == 400 ? std::string() : std::string("a lookup failed otherwise");
  });
  std::atomic<int32_t> slowStatus{kUnknownError};
  std::thread caller([&] {
    Parcel reply;
    slowStatus = slow->sendTransaction(1, withInt(1), &reply);
  });
  // The stub logs a call as it takes it: the host is inside the slow call once the line is there.
  for (int i = 0; i < 500 && readFile(log).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(crowd.finish(30), "");
  // Root is not kept from the busy host by another user's crowd: it has a reserve there.
  sp<IBinder> rootsOwn;
  EXPECT_EQ(ServiceManager::connect(socket)->lookupService(String16("also"), &rootsOwn), kOk);
  caller.join();
  EXPECT_EQ(slowStatus, kOk);
  Vector<String16> names;
  ASSERT_EQ(ServiceManager::connect(socket)->enumerateServices(&names), kOk);
  ASSERT_EQ(names.size(), 2u) << "the busy host lost its names";
  EXPECT_EQ(names[0], String16("also"));
}

// One answer in flight: a client that asks again and again without reading has one answer in its
// socket, and is answered again each time it reads.
TEST(ConnectionModel, AClientThatDoesNotReadHasOneAnswerInFlight) {
  Platform platform;
  platform.startStub({"svc=s.I"});
  UniqueFd raw = connectSeqpacket(platform.socket());
  ASSERT_EQ(wire::awaitGreeting(raw.get()), kOk);
  Parcel name;
  ASSERT_EQ(name.writeString16(String16("svc")), kOk);
  wire::FrameHeader lookup;
  lookup.code = manager::kLookupService;
  wire::Frame found;
  ASSERT_EQ(wire::sendFrame(raw.get(), lookup, name), kOk);
  ASSERT_EQ(wire::receiveFrame(raw.get(), &found, wire::Descriptors::kFromManager), kOk);
  ASSERT_TRUE(found.connection.valid());
  ParcelReader answer(found.payload);
  uint64_t host = 0;
  ASSERT_EQ(manager::readUint64(answer, &host), kOk);
  Parcel request;
  ASSERT_EQ(manager::writeUint64(request, host), kOk);
  wire::FrameHeader connect;
  connect.code = manager::kConnectHost;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(wire::sendFrame(raw.get(), connect, request), kOk);
  pollfd readable{raw.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  std::this_thread::sleep_for(100ms);  // time enough for more answers, were any to come
  // Stopped, the manager cannot answer the next request as soon as we take this answer.
  ASSERT_EQ(::kill(platform.managerPid(), SIGSTOP), 0);
  int passed = 0;
  wire::Frame reply;
  EXPECT_EQ(wire::receiveFrame(raw.get(), &reply, wire::Descriptors::kFromManager, true), kOk);
  passed += reply.header.status == kOk && reply.connection.valid();
  EXPECT_EQ(wire::receiveFrame(raw.get(), &reply, wire::Descriptors::kFromManager, true),
            kWouldBlock);
  ASSERT_EQ(::kill(platform.managerPid(), SIGCONT), 0);
  for (int i = 1; i < 20; ++i) {
    ASSERT_EQ(wire::receiveFrame(raw.get(), &reply, wire::Descriptors::kFromManager), kOk);
    passed += reply.header.status == kOk && reply.connection.valid();
  }
  EXPECT_EQ(passed, 20);
}

}  // namespace
}  // namespace e2e
