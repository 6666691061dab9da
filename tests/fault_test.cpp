// Faults injected from outside, and load: the platform must fail clearly, at once and alone,
// and recover.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <ovix/binder.h>
#include <ovix/service_host.h>
#include <ovix/service_manager.h>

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

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `condition` every 10 ms for up to 10 s.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

Parcel withInt(int32_t value) {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInt32(value), kOk);
  return parcel;
}

TEST(Faults, AHostKilledMidTransactionAnswersItsCallerAtOnceAndAloneLosesItsNames) {
  Platform platform;
  const std::string log = platform.folder() + "/slow.log";
  pid_t slow = platform.startStub({"--delay", "5000", "--log", log, "slow=s", "slow2=s"});
  platform.startStub({"calm=c"});
  sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
  sp<IBinder> service = manager->lookupService(String16("slow"));
  ASSERT_TRUE(service);

  std::atomic<int32_t> status{kOk};
  std::atomic<bool> done{false};
  Clock::time_point returned;
  std::thread caller([&] {
    Parcel reply;
    status = service->sendTransaction(1, withInt(1), &reply);
    returned = Clock::now();
    done = true;
  });
  // Kill the host while it holds the transaction.
  ASSERT_TRUE(eventually([&] { return readFile(log).find("slow 1 0 4 ") != std::string::npos; }));
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(slow, SIGKILL), 0);
  caller.join();
  EXPECT_EQ(status, kDeadObject);
  EXPECT_LT(returned - killed, 1s) << "the caller waited on a dead host";
  EXPECT_EQ(platform.waitForHost(slow, 10), 128 + SIGKILL);

  EXPECT_TRUE(eventually([&] { return manager->enumerateServices().size() == 1; }));
  EXPECT_FALSE(manager->lookupService(String16("slow2")));
  sp<IBinder> calm = manager->lookupService(String16("calm"));
  Parcel reply;
  ASSERT_EQ(calm->sendTransaction(2, withInt(9), &reply), kOk);
  EXPECT_EQ(reply.readInt32(), 9);
}

TEST(Faults, AManagerThatDiesFailsClientsClearlyAndHostsReRegisterWithTheNextOne) {
  Platform platform;
  pid_t staying = platform.startStub({"stays=s.I", "also=s.I"});
  pid_t leaving = platform.startStub({"--no-reconnect", "leaves=l.I"});
  const pid_t demo = start({binaryPath("ovix-demo")}, platform.env(), true);
  sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
  sp<IBinder> before = manager->lookupService(String16("stays"));
  ASSERT_TRUE(before);

  platform.killManager();  // as a crash: the socket file stays behind
  const auto started = Clock::now();
  EXPECT_FALSE(manager->lookupService(String16("stays")));
  EXPECT_EQ(manager->enumerateServices().size(), 0u);
  // At once, not after a limit: 3 s is far below the 10 s a client gives a silent manager, and
  // leaves room for a loaded machine under emulation (1.09 s has been seen there).
  EXPECT_LT(Clock::now() - started, 3s);
  Result result = platform.tarvik({"list"});
  EXPECT_EQ(result.err, "tarvik: Unable to get default service manager!\n");
  EXPECT_EQ(result.status, 20);
  EXPECT_EQ(platform.waitForHost(leaving, 10), 0);  // a host told not to stay exits cleanly
  // A client already connected to a staying host is still served without a manager.
  Parcel reply;
  ASSERT_EQ(before->sendTransaction(3, withInt(4), &reply), kOk);
  EXPECT_EQ(reply.readInt32(), 4);

  platform.startManager();  // replaces the stale socket
  // Every name of every host comes back, without being asked again and again.
  const Result waited = run({binaryPath("ovixctl"), "--timeout", "5", "wait", "stays", "also",
                             "demo.echo", "demo.counter", "demo.greeter", "demo.activity"},
                            platform.env());
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(platform.tarvik({"list"}).out.substr(0, 18), "Found 6 services:\n");
  Result call = platform.tarvik({"call", "stays", "5", "i32", "6"});
  EXPECT_EQ(call.status, 0);
  EXPECT_NE(call.out.find("00000006"), std::string::npos);
  ASSERT_EQ(before->sendTransaction(3, withInt(5), &reply), kOk);
  for (const pid_t host : {staying, demo}) {  // a host that stays must be told to go, and goes cleanly
    ::kill(host, SIGTERM);
    EXPECT_EQ(waitFor(host, 10), 0);
  }
}

TEST(Faults, AReconnectingHostServesItsClientsWhileTheNextManagerDoesNotAnswer) {
  Platform platform;
  pid_t host = platform.startStub({"stays=s.I"});
  sp<IBinder> before = ServiceManager::connect(platform.socket())->lookupService(String16("stays"));
  ASSERT_TRUE(before);
  platform.killManager();
  platform.startManager();
  // The next manager takes connections into its backlog but answers nothing: the host connects,
  // and must go on serving while it waits for the greeting.
  ASSERT_EQ(::kill(platform.managerPid(), SIGSTOP), 0);
  std::this_thread::sleep_for(300ms);  // several attempts to reconnect
  for (int i = 0; i < 3; ++i) {
    const auto started = Clock::now();
    Parcel reply;
    ASSERT_EQ(before->sendTransaction(3, withInt(i), &reply), kOk);
    EXPECT_EQ(reply.readInt32(), i);
    // A host that waited would wait the greeting's 10 s; a loaded machine under the sanitizers
    // can take more than a second for a call all the same.
    EXPECT_LT(Clock::now() - started, 5s) << "the host waited on a manager that does not answer";
  }
  ASSERT_EQ(::kill(platform.managerPid(), SIGCONT), 0);
  EXPECT_TRUE(eventually(
      [&] { return platform.tarvik({"list"}).out == "Found 1 services:\n0\tstays: [s.I]\n"; }));
  ::kill(host, SIGTERM);
  EXPECT_EQ(platform.waitForHost(host, 10), 0);
}

// A manager restarts, and a user allowed to register takes a root host's name before the host is
// back: root's host takes it back as soon as it registers again, so no user can keep the
// platform's names by asking first.
TEST(Faults, ANameTakenWhileTheManagerWasAwayGoesBackToRootsHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Platform platform({"--allow-uid", "65534"});
  ::chmod(platform.folder().c_str(), 0755);
  const pid_t host = platform.startStub({"payments=root.IPayments"});
  ASSERT_EQ(::kill(host, SIGSTOP), 0);  // kept away while the other user is quicker
  platform.killManager();
  platform.startManager();
  const std::string socket = platform.socket();
  int registered[2], release[2];
  ASSERT_EQ(::pipe2(registered, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    ::close(release[1]);
    becomeOtherUser();
    auto other = ServiceHost::connect(socket);
    char byte = other && other->addService(String16("payments"),
                                           sp<IBinder>(new LocalBinder(String16("fake")))) == kOk;
    std::thread serving([&] { discard(other->run(), "stopped below"); });
    [[maybe_unused]] ssize_t n = ::write(registered[1], &byte, 1);
    n = ::read(release[0], &byte, 1);
    other->stop();
    serving.join();
    std::_Exit(0);
  }
  ::close(registered[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(registered[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);
  EXPECT_EQ(platform.tarvik({"list"}).out, "Found 1 services:\n0\tpayments: [fake]\n");
  ASSERT_EQ(::kill(host, SIGCONT), 0);
  // Root's host is back, and takes its name back from the other user, who is still there.
  EXPECT_TRUE(eventually([&] {
    return platform.tarvik({"list"}).out == "Found 1 services:\n0\tpayments: [root.IPayments]\n";
  }));
  ::close(release[1]);
  EXPECT_EQ(waitFor(squatter, 10), 0);
  ::close(registered[0]);
  ::kill(host, SIGTERM);
  EXPECT_EQ(platform.waitForHost(host, 10), 0);
}

TEST(Faults, ConnectionsPastTheUsersLimitAreRefusedAloneAndSaySo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Platform platform({"--limit", "connections-per-user=12"});
  ::chmod(platform.folder().c_str(), 0755);  // reachable by the other user
  platform.startStub({"steady=s"});
  const std::string socket = platform.socket();
  // Another user takes its twelve connections; each one past them is told it is refused, so
  // tarvik reports no manager (status 20) rather than an empty registry.
  EXPECT_EQ(asOtherUser([&] {
              std::vector<sp<ServiceManager>> held;
              std::string fates;
              for (int i = 0; i < 16; ++i) {
                status_t status;
                if (sp<ServiceManager> manager = ServiceManager::connect(socket, &status)) {
                  held.push_back(manager);
                } else {
                  fates += std::string(statusName(status)) + " ";
                }
              }
              Result denied = run({binaryPath("tarvik"), "list"}, platform.env());
              held.pop_back();  // room for one: the manager still answers this user
              Result listed = run({binaryPath("tarvik"), "list"}, platform.env());
              return fates + std::to_string(denied.status) + " " + denied.out + denied.err +
                     listed.out;
            }),
            "LIMIT_EXCEEDED LIMIT_EXCEEDED LIMIT_EXCEEDED LIMIT_EXCEEDED 20 tarvik: Unable to "
            "get default service manager!\nFound 1 services:\n0\tsteady: [s]\n");
  // Root is not held to a per-user limit, and was never kept out meanwhile.
  std::vector<sp<ServiceManager>> rootHeld;
  for (int i = 0; i < 16; ++i) rootHeld.push_back(ServiceManager::connect(socket));
  for (const sp<ServiceManager>& manager : rootHeld) ASSERT_TRUE(manager);
  EXPECT_TRUE(rootHeld.back()->lookupService(String16("steady")));
}

// A user other than root may hold a quarter of the manager's connections; root keeps a reserve
// past everyone's. The budget here is 256 descriptors: 32 kept back, 224 connections in all, 56
// for one user.
TEST(Faults, NoOtherUserCanLockRootOutOfTheManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Platform platform({}, /*maxFiles=*/256);
  ::chmod(platform.folder().c_str(), 0755);
  const std::string socket = platform.socket();
  int release[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  int held[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  const pid_t hog = ::fork();
  if (hog == 0) {
    ::close(release[1]);
    becomeOtherUser();
    std::vector<sp<ServiceManager>> connections;
    char accepted = 0;
    for (int i = 0; i < 300; ++i) {
      if (sp<ServiceManager> manager = ServiceManager::connect(socket))
        connections.push_back(manager);
    }
    accepted = static_cast<char>(connections.size());
    [[maybe_unused]] ssize_t n = ::write(held[1], &accepted, 1);
    n = ::read(release[0], &accepted, 1);
    std::_Exit(0);
  }
  ::close(release[0]);
  ::close(held[1]);
  char accepted = 0;
  ASSERT_EQ(::read(held[0], &accepted, 1), 1);
  // Where peers may pass descriptors the manager keeps 349 back (32 and 317), more than half its budget: it
  // serves half, 128 connections, and one user a quarter of that.
  EXPECT_EQ(accepted, peersMayPassDescriptors() ? 32 : 56);
  // Root registers and looks up as ever.
  platform.startStub({"root.service=r.I"});
  EXPECT_EQ(platform.tarvik({"list"}).out, "Found 1 services:\n0\troot.service: [r.I]\n");
  ::close(release[1]);
  EXPECT_EQ(waitFor(hog, 10), 0);
  ::close(held[0]);
}

TEST(Faults, AManagerOutOfDescriptorsServesItsConnectionsAndRecovers) {
  Platform platform({}, /*maxFiles=*/24);
  platform.startStub({"steady=s"});
  sp<ServiceManager> client = ServiceManager::connect(platform.socket());
  sp<ServiceManager> newcomer = ServiceManager::connect(platform.socket());
  sp<IBinder> held = client->lookupService(String16("steady"));
  ASSERT_TRUE(held);
  // The reply can reach us before the manager has closed its copy of the connection it passed.
  const int baseline = settledDescriptorCount(platform.managerPid());
  // Use up the manager's descriptors with idle connections.
  std::vector<UniqueFd> hogs;
  for (int i = 0; i < 40; ++i) hogs.push_back(connectSeqpacket(platform.socket()));
  settledDescriptorCount(platform.managerPid());  // the manager has taken what it could
  // A client already connected to the host looks up without a new descriptor, and lists; one
  // that needs a new connection is refused cleanly, and so is a new client, which is told why.
  EXPECT_TRUE(client->lookupService(String16("steady")));
  EXPECT_EQ(client->enumerateServices().size(), 1u);
  sp<IBinder> refused;
  EXPECT_EQ(newcomer->lookupService(String16("steady"), &refused), kNoResources);
  EXPECT_TRUE(newcomer->isConnected());
  status_t status = kOk;
  EXPECT_FALSE(ServiceManager::connect(platform.socket(), &status));
  EXPECT_EQ(status, kNoResources);
  hogs.clear();
  EXPECT_TRUE(eventually([&] { return bool(newcomer->lookupService(String16("steady"))); }));
  newcomer.clear();
  EXPECT_TRUE(eventually([&] { return descriptorCount(platform.managerPid()) == baseline - 1; }));
}

TEST(Load, ManyClientsForAFixedTimeWithoutAFailureOrGrowth) {
  Platform platform;
  for (const char* host : {"a", "b", "c"}) {
    std::vector<std::string> specs;
    for (int i = 0; i < 20; ++i) specs.push_back(std::string(host) + std::to_string(i) + "=i");
    platform.startStub(specs);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> operations{0};
  std::atomic<long> failures{0};
  const auto work = [&](int seed) {
    sp<ServiceManager> manager = ServiceManager::connect(platform.socket());
    for (int i = seed; !stop; ++i) {
      const std::string name = "abc"[i % 3] + std::to_string(i % 20);
      bool ok = true;
      if (i % 10 == 0) {
        ok = manager->enumerateServices().size() == 60;
      } else if (sp<IBinder> service = manager->lookupService(String16(name.c_str()))) {
        Parcel reply;
        ok = service->sendTransaction(7, withInt(i), &reply) == kOk && reply.readInt32() == i;
      } else {
        ok = false;
      }
      ++operations;
      failures += !ok;
    }
  };
  const int fdsBefore = descriptorCount(platform.managerPid());
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) clients.emplace_back(work, c * 7);
  std::this_thread::sleep_for(1s);  // warm-up
  const long rssStart = residentKib(platform.managerPid());
  const int fdsStart = descriptorCount(platform.managerPid());
  const long opsStart = operations;
  std::this_thread::sleep_for(4s);
  const long rssEnd = residentKib(platform.managerPid());
  const int fdsEnd = descriptorCount(platform.managerPid());
  const long ops = operations - opsStart;
  stop = true;
  for (auto& client : clients) client.join();

  // Every client has gone: the manager holds what it held before they came.
  const bool settled =
      eventually([&] { return descriptorCount(platform.managerPid()) == fdsBefore; });

  std::printf(
      "soak: 6 clients, 3 hosts, 60 services, 4 s: %ld operations (%ld/s), %ld failed; "
      "manager %ld -> %ld KiB resident, %d -> %d descriptors under load, %d before and "
      "after\n",
      ops, ops / 4, failures.load(), rssStart, rssEnd, fdsStart, fdsEnd, fdsBefore);
  RecordProperty("operations", static_cast<int>(ops));
  EXPECT_EQ(failures, 0);
  EXPECT_GT(ops, 1000);
  EXPECT_TRUE(settled) << "descriptors leaked";
  EXPECT_LE(std::abs(fdsEnd - fdsStart), 2) << "descriptors grew under load";  // lookups in flight
#ifndef __SANITIZE_ADDRESS__
  // (Under AddressSanitizer the allocator's quarantine fills up to a plateau, so resident memory
  // tells nothing there; LeakSanitizer checks the manager when it exits instead.)
  EXPECT_LE(rssEnd - rssStart, 256) << "the manager's memory grew under a steady load";
#endif
}

}  // namespace
}  // namespace e2e
