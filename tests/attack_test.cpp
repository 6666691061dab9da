// Attacks by another local user: each runs as the real uid 65534 against a root manager and root
// hosts with the stock 1,024 descriptors, and root must be served within a second meanwhile.
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ovix/service_manager.h>

#include "wire/descriptors.h"
#include "wire/frame.h"
#include "harness.h"
#include "wire/manager_connection.h"
#include "wire/manager_protocol.h"
#include "other_user.h"
#include "wire/socket.h"

namespace e2e {
namespace {

using namespace ovix;
using namespace std::chrono_literals;

constexpr const char* kNeedsRoot = "needs root to act as another user";

// Clock ticks of CPU time the process has used.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atol(field.c_str());  // utime, stime
  }
  return ticks;
}

std::string expectedFate() {
  return peersMayPassDescriptors() ? "taken" : "refused";
}

// A Unix socket holding a lingering TCP socket, attached to lookups: on a kernel that refuses
// descriptors, every send fails with EPERM; elsewhere the manager disposes of it without waiting
// and cuts the sender off. Then the attacker opens and closes connections as fast as it can, and
// sends one more on a connection opened before: the manager keeps its descriptors and its thread.
TEST(Attacks, DescriptorsThatBlockWhenClosedCannotStallTheManager) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  Platform platform({}, /*maxFiles=*/1024);
  ::chmod(platform.folder().c_str(), 0755);
  platform.startStub({"svc=s.ISvc"});
  const std::string socket = platform.socket();
  sp<ServiceManager> earlier = ServiceManager::connect(socket);
  const int baseline = settledDescriptorCount(platform.managerPid());
  ChildProcess attacker(ChildProcess::kOtherUser, [&](ChildProcess::Link& link) {
    // The TCP peers go first: then closing our own copies of the nests never waits.
    std::vector<UniqueFd> nests, keep;
    UniqueFd opened = greeted(socket);
    std::string fates;
    for (int i = 0; i < 8; ++i) {
      UniqueFd peer = greeted(socket);
      nests.push_back(lingeringNest(60, &keep));
      if (!peer.valid() || !nests.back().valid()) return std::string("no connection or no nest");
      fates += sendAttached(peer.get(), request(manager::kLookupService), named("x"),
                            nests.back().get());
      fates += " ";
    }
    link.say(fates);
    for (int i = 0; i < 1500; ++i) {
      discard(wire::awaitGreeting(connectSeqpacket(socket).get()), "only what it costs counts");
    }
    nests.push_back(lingeringNest(60, &keep));
    link.say(sendAttached(opened.get(), request(manager::kLookupService), named("x"),
                          nests.back().get()));
    link.awaitRelease();
    return std::string();
  });
  std::string fates;
  for (int i = 0; i < 8; ++i) fates += expectedFate() + " ";
  EXPECT_EQ(attacker.next(), fates);
  EXPECT_EQ(attacker.next(), expectedFate());
  EXPECT_EQ(rootServedWithin(platform, "svc", "svc: [s.ISvc]", 1s), "");
  const auto started = std::chrono::steady_clock::now();
  platform.startStub({"new=n.INew"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a root host could not register";
  EXPECT_TRUE(earlier->lookupService(String16("new"))) << "root's earlier connection is stuck";
  EXPECT_EQ(attacker.finish(), "");
  EXPECT_EQ(settledDescriptorCount(platform.managerPid()), baseline + 1) << "one more: the new host";
}

// The same against a root host, in transactions; and the host, which once spun on dropped
// connections left in its epoll set, uses no CPU once the attack is over.
TEST(Attacks, DescriptorsThatBlockWhenClosedCannotStallAHost) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  Platform platform;
  ::chmod(platform.folder().c_str(), 0755);
  const pid_t host = start({binaryPath("ovix-stub"), "svc=s.ISvc"}, platform.env(), true, 1024);
  const std::string socket = platform.socket();
  sp<IBinder> earlier = ServiceManager::connect(socket)->lookupService(String16("svc"));
  ChildProcess attacker(ChildProcess::kOtherUser, [&](ChildProcess::Link& link) {
    std::vector<UniqueFd> nests, keep;  // the TCP peers go first, as above
    UniqueFd manager = greeted(socket);
    uint32_t handle = 0;
    uint64_t id = 0;
    std::string fates;
    for (int i = 0; i < 8; ++i) {
      UniqueFd connection = hostConnection(manager.get(), "svc", &handle, &id);
      nests.push_back(lingeringNest(60, &keep));
      if (!connection.valid() || !nests.back().valid()) {
        return std::string("no connection or no nest");
      }
      fates += sendAttached(connection.get(), request(1, handle, kFlagOneWay), Parcel(),
                            nests.back().get()) + " ";
      // Looked up again from a fresh manager connection, so that each lookup makes a new one.
      manager = greeted(socket);
    }
    link.say(fates);
    link.awaitRelease();
    return std::string();
  });
  std::string fates;
  for (int i = 0; i < 8; ++i) fates += expectedFate() + " ";
  EXPECT_EQ(attacker.next(), fates);
  EXPECT_EQ(rootServedWithin(platform, "svc", "svc: [s.ISvc]", 1s), "");
  Parcel reply;
  EXPECT_EQ(earlier->sendTransaction(1, Parcel(), &reply), kOk);
  const long before = cpuTicks(host);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(cpuTicks(host), before) << "the host spins";
  EXPECT_EQ(attacker.finish(), "");
  ::kill(host, SIGTERM);
  EXPECT_EQ(waitFor(host, 10), 0);
}

// Requests of 1 MiB to an echoing host, on forty connections, never read: each connection is
// answered once at most, and the user's clients together hold no more than the host's bound for
// one user (16 MiB), where forty replies would be 40 MiB. Nobody is cut off.
TEST(Attacks, UnreadRepliesCannotPinAHostsMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  Platform platform;
  ::chmod(platform.folder().c_str(), 0755);
  const pid_t host = platform.startStub({"svc=s.ISvc"});
  [[maybe_unused]] const long residentBefore = residentKib(host);
  const std::string socket = platform.socket();
  ChildProcess attacker(ChildProcess::kOtherUser, [&](ChildProcess::Link& link) {
    UniqueFd manager = greeted(socket);
    uint32_t handle = 0;
    uint64_t id = 0;
    std::vector<UniqueFd> held;
    held.push_back(hostConnection(manager.get(), "svc", &handle, &id));
    Parcel payload;
    if (payload.setData(std::string(kMaxTransactionSize, 'U').data(), kMaxTransactionSize) != kOk) {
      return std::string("no memory");
    }
    for (int i = 0; i < 40; ++i) {
      if (i > 0) {
        Parcel connect;
        discard(manager::writeUint64(connect, id), "a tiny parcel");
        wire::Frame reply;
        if (wire::sendFrame(manager.get(), request(manager::kConnectHost), connect) != kOk ||
            wire::receiveFrame(manager.get(), &reply, wire::Descriptors::kFromManager) != kOk ||
            !reply.connection.valid()) {
          return std::string("no new connection");
        }
        held.push_back(reply.connection.release());
      }
      // As many requests as the host takes: it takes the first whole, and then no more.
      for (int sent = 0; sent < 8; ++sent) {
        wire::FrameWriter writer(request(7, handle), payload);
        status_t status;
        for (int wait = 0; (status = writer.send(held.back().get(), true)) == kWouldBlock &&
                           wait < 5; ++wait) {
          std::this_thread::sleep_for(10ms);
        }
        if (status != kOk) break;
      }
    }
    waitUntilAnswered(held);
    link.say("sent");
    link.awaitRelease();
    for (const UniqueFd& connection : held) {
      pollfd p{connection.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) return std::string("cut off");
    }
    return std::string();
  });
  EXPECT_EQ(attacker.next(), "sent");
  EXPECT_EQ(rootServedWithin(platform, "svc", "svc: [s.ISvc]", 1s), "");
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator keeps what is freed a while
  const long grown = residentKib(host) - residentBefore;
  EXPECT_LT(grown, 24 * 1024) << "KiB held for the other user's clients";
#endif
  EXPECT_EQ(attacker.finish(), "");
}

// Rounds of connect, flood with requests, keep the socket: nobody is cut off, each connection
// holds one answer, and the user's answers stop at its bound (here 64 KiB) however many rounds.
TEST(Attacks, AnswersLeftUnreadStayWithinTheUsersBound) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  Platform platform({"--limit", "queued-bytes-per-user=65536", "--limit", "connections-per-user=300"},
                    /*maxFiles=*/1024);
  ::chmod(platform.folder().c_str(), 0755);
  platform.startStub({"svc=s.ISvc"});
  const std::string socket = platform.socket();
  ChildProcess attacker(ChildProcess::kOtherUser, [&](ChildProcess::Link& link) {
    std::vector<UniqueFd> held;
    Parcel after;
    discard(after.writeNullString16(), "a tiny parcel");
    for (int round = 0; round < 200; ++round) {
      UniqueFd peer = greeted(socket);
      if (!peer.valid()) return std::string("refused at round ") + std::to_string(round);
      while (wire::sendFrame(peer.get(), request(manager::kListServices), after, -1, true) == kOk) {
      }
      held.push_back(std::move(peer));
    }
    waitUntilAnswered(held);
    link.say("flooded");
    link.awaitRelease();
    size_t answers = 0;
    for (const UniqueFd& peer : held) {
      wire::Frame frame;
      status_t status;
      size_t here = 0;
      while ((status = wire::receiveFrame(peer.get(), &frame, wire::Descriptors::kRefused, true)) ==
             kOk) {
        ++here;
      }
      if (status != kWouldBlock) return std::string("cut off: ") + statusName(status);
      if (here > 1) return std::to_string(here) + " answers on one connection";
      answers += here;
    }
    // About 800 bytes an answer: the bound, not the 200 rounds, stopped it.
    return answers >= 20 && answers <= 100 ? std::string() : std::to_string(answers) + " answers";
  });
  EXPECT_EQ(attacker.next(), "flooded");
  EXPECT_EQ(rootServedWithin(platform, "svc", "svc: [s.ISvc]", 1s), "");
  // Stopped, the manager answers nothing more while the attacker counts what it holds.
  ASSERT_EQ(::kill(platform.managerPid(), SIGSTOP), 0);
  EXPECT_EQ(attacker.finish(), "");
  ASSERT_EQ(::kill(platform.managerPid(), SIGCONT), 0);
}

// A manager of another user at a path that user could have taken over is not trusted: one in a
// folder it made inside a folder anyone may write (as /tmp), one right in that folder, one behind
// a link of its own; and root's manager refuses a path through another user's folder, which that
// user could rename away. A manager of its own in a folder under folders only root can change is
// trusted. A reconnecting root host waits for a manager it trusts.
TEST(Attacks, NoSquatterIsTrustedWhereItCouldHaveTakenThePathOver) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string shared = dir.path() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);  // like /tmp
  const auto otherManager = [&](const std::string& socket) {
    return start({binaryPath("ovix-servicemanager"), "--socket", socket}, {}, true, 0,
                 becomeOtherUser);
  };
  const auto stop = [](pid_t manager) {
    ::kill(manager, SIGTERM);
    EXPECT_EQ(waitFor(manager, 10), 0);
  };
  const std::string made = shared + "/made";
  const std::string theirs = shared + "/theirs";
  for (const std::string& folder : {made, theirs}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), kOtherUid, kOtherUid), 0);
  }
  ASSERT_EQ(::symlink(theirs.c_str(), (shared + "/link").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/link").c_str(), kOtherUid, kOtherUid), 0);
  const std::string distrust =
      " (the service manager there runs as uid 65534, which is not root, you, or the owner of a "
      "folder only it and root can change; not trusting it); run as a user who may reach it, or "
      "set OVIX_SERVICE_MANAGER to a manager you trust\n";
  for (const auto& [serving, reached] :
       {std::pair{made + "/sm", made + "/sm"}, std::pair{shared + "/sm", shared + "/sm"},
        std::pair{theirs + "/sm", shared + "/link/sm"}}) {
    const pid_t squatter = otherManager(serving);
    const Environment env = {{"OVIX_SERVICE_MANAGER", reached}};
    Result list = run({binaryPath("tarvik"), "list"}, env);
    EXPECT_EQ(list.err, "tarvik: Unable to get default service manager!\n") << reached;
    EXPECT_EQ(list.status, 20);
    Result stub = run({binaryPath("ovix-stub"), "x=y"}, env, 10);
    EXPECT_EQ(stub.status, 1);
    EXPECT_EQ(stub.err, "ovix-stub: may not use the service manager at " + reached + distrust);
    stop(squatter);
  }
  Result refused = run({binaryPath("ovix-servicemanager"), "--socket", theirs + "/run/sm"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "ovix-servicemanager: the folder " + theirs +
                             " above the socket belongs to uid 65534; use a path through folders "
                             "of root or uid 0\n");
  TrustedFolder trusted;
  if (!trusted.path().empty()) {
    const pid_t owner = otherManager(trusted.path() + "/sm");
    Result list = run({binaryPath("tarvik"), "list"},
                      {{"OVIX_SERVICE_MANAGER", trusted.path() + "/sm"}});
    EXPECT_EQ(list.out, "Found 0 services:\n");
    stop(owner);
  }

  // Root's manager stops; another user takes the path in the sticky folder; a reconnecting root
  // host waits for a manager it trusts, and registers with root's next one.
  const std::string path = shared + "/root-sm";
  pid_t manager = start({binaryPath("ovix-servicemanager"), "--socket", path}, {}, true);
  const Environment env = {{"OVIX_SERVICE_MANAGER", path}};
  const pid_t host = start({binaryPath("ovix-stub"), "payments=p.I"}, env, true);
  stop(manager);
  const pid_t taker = otherManager(path);
  std::this_thread::sleep_for(500ms);  // several attempts to reconnect
  EXPECT_EQ(run({binaryPath("tarvik"), "list"}, env, 10, becomeOtherUser).out,
            "Found 0 services:\n");
  stop(taker);
  manager = start({binaryPath("ovix-servicemanager"), "--socket", path}, {}, true);
  bool registered = false;
  for (int i = 0; i < 100 && !registered; ++i, std::this_thread::sleep_for(50ms)) {
    registered = run({binaryPath("tarvik"), "list"}, env).out == "Found 1 services:\n0\tpayments: [p.I]\n";
  }
  EXPECT_TRUE(registered);
  ::kill(host, SIGTERM);
  EXPECT_EQ(waitFor(host, 10), 0);
  stop(manager);
}

// A manager that lies in its list pages: names that go backwards, or pages without end.
// tarvik list ends with the names it had.
TEST(Attacks, AManagerThatListsWithoutEndCannotKeepTarvikListing) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  TrustedFolder folder;
  if (folder.path().empty()) GTEST_SKIP() << "no folder under /run that only root can change";
  const std::string path = folder.path() + "/sm";
  ChildProcess liar(ChildProcess::kOtherUser, [&](ChildProcess::Link& link) {
    UniqueFd listener = listenSeqpacket(path, nullptr, 0666);
    if (!listener.valid()) return std::string("cannot listen");
    link.say("listening");
    for (bool forward : {false, true}) {
      pollfd p{listener.get(), POLLIN, 0};
      ::poll(&p, 1, 10000);
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      wire::FrameHeader greeting;
      greeting.kind = wire::FrameKind::kGreeting;
      discard(wire::sendFrame(client.get(), greeting, Parcel()), "tarvik sees");
      for (uint32_t n = 0;; ++n) {
        wire::Frame frame;
        if (wire::receiveFrame(client.get(), &frame) != kOk) break;
        wire::FrameHeader reply;
        reply.kind = wire::FrameKind::kReply;
        reply.code = frame.header.code;
        Parcel page;
        if (frame.header.code == manager::kListServices) {
          char name[16];
          std::snprintf(name, sizeof name, "a%09u", forward ? n : 999999999 - n);
          discard(page.writeInt32(1), "a tiny parcel");
          discard(page.writeString16(String16(name)), "a tiny parcel");
          discard(page.writeInt32(1), "always more");
        } else {
          reply.status = kNameNotFound;
        }
        discard(wire::sendFrame(client.get(), reply, page), "tarvik may have gone");
      }
    }
    return std::string();
  });
  ASSERT_EQ(liar.next(), "listening");
  const Environment env = {{"OVIX_SERVICE_MANAGER", path}};
  Result backwards = run({binaryPath("tarvik"), "list"}, env, 10);
  EXPECT_EQ(backwards.out, "Found 1 services:\n0\ta999999999: []\n");
  Result endless = run({binaryPath("tarvik"), "list"}, env, 20);
  EXPECT_EQ(endless.out.substr(0, endless.out.find('\n')), "Found 1024 services:");
  EXPECT_EQ(endless.status, 0);
  EXPECT_EQ(liar.finish(), "");
}

TEST(Hosts, UseNoCpuWhenNobodyCalls) {
  Platform platform;
  const pid_t host = platform.startStub({"svc=s.ISvc"});
  sp<IBinder> service = ServiceManager::connect(platform.socket())->lookupService(String16("svc"));
  ASSERT_TRUE(service);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(platform.tarvik({"call", "svc", "1"}).status, 0);
  std::this_thread::sleep_for(100ms);
  const long before = cpuTicks(host);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(cpuTicks(host), before);
}

}  // namespace
}  // namespace e2e
