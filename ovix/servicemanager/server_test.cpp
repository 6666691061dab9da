// The manager's policy in one process: the units called with plain values, and a Server fed
// connections over socket pairs with credentials the test makes up. No second real user needed.
#include "server.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "wire/descriptors.h"
#include "wire/manager_protocol.h"
#include "wire/socket.h"

namespace ovix::servicemanager {
namespace {

// Users of the test's own making; none is root or the user the test runs as.
constexpr uid_t kAlice = 60001, kBob = 60002, kCarol = 60003;

class InProcessManager {
 public:
  explicit InProcessManager(Limits limits = {}, Policy policy = {})
      : server_(UniqueFd(), -1, limits, std::move(policy)) {}

  // A peer of `uid`, as admitted; `greeting` is what the manager said to it.
  UniqueFd connect(uid_t uid, status_t* greeting = nullptr) {
    UniqueFd ours, theirs;
    EXPECT_EQ(makeSocketPair(&ours, &theirs), kOk);
    server_.adopt(std::move(theirs), {uid, uid, nextPid_++});
    wire::Frame frame;
    const status_t status =
        wire::receiveFrame(ours.get(), &frame, wire::Descriptors::kRefused, true);
    if (greeting) *greeting = status == kOk ? status_t(frame.header.status) : status;
    return ours;
  }

  // Sends request `code` on `peer`, serves, and returns the answer's status (kWouldBlock when
  // none came, kDeadObject when the manager hung up).
  status_t ask(int peer, uint32_t code, const Parcel& payload, wire::Frame* answer = nullptr) {
    wire::FrameHeader header;
    header.code = code;
    if (wire::sendFrame(peer, header, payload) != kOk) return kDeadObject;
    wire::Frame frame;
    status_t status = kWouldBlock;
    for (int turn = 0; turn < 20 && status == kWouldBlock; ++turn) {
      discard(server_.poll(0) == Turn::kServed ? kOk : kUnknownError, "the test reads what came");
      status = wire::receiveFrame(peer, &frame, wire::Descriptors::kFromManager, true);
    }
    if (status != kOk) return status;
    if (answer) *answer = std::move(frame);
    return frame.header.status;
  }

  status_t registerName(int peer, const char* name) {
    Parcel request;
    EXPECT_EQ(request.writeString16(String16(name)), kOk);
    EXPECT_EQ(request.writeUint32(1), kOk);
    return ask(peer, manager::kRegisterService, request);
  }

  status_t lookUp(int peer, const char* name, wire::Frame* answer = nullptr) {
    Parcel request;
    EXPECT_EQ(request.writeString16(String16(name)), kOk);
    return ask(peer, manager::kLookupService, request, answer);
  }

  void serve() {
    for (int turn = 0; turn < 4; ++turn) {
      discard(server_.poll(0) == Turn::kServed ? kOk : kUnknownError, "nothing stops it here");
    }
  }
  Server& server() { return server_; }

 private:
  Server server_;
  pid_t nextPid_ = 4000;
};

TEST(Admission, GivesEachUserItsShareAndKeepsAReserveForRootAndItself) {
  Ledger ledger(::geteuid(), {{Slot::kConnections, {/*most=*/2, Exempt::kPrivileged}}});
  Admission admission(ledger, {/*connections=*/4, /*privilegedReserve=*/2});
  std::vector<Charge> seats;
  const auto admit = [&](uid_t uid, size_t closesPending = 0) {
    Charge seat;
    std::string why;
    const status_t status =
        admission.admit({uid, uid, 7}, seats.size(), closesPending, &seat, &why);
    if (status == kOk) seats.push_back(std::move(seat));
    return status == kOk ? std::string("ok") : why;
  };
  EXPECT_EQ(admit(kAlice), "ok");
  EXPECT_EQ(admit(kAlice), "ok");
  EXPECT_EQ(admit(kAlice), "uid 60001 reached the limit of 2 connections; refusing pid 7");
  EXPECT_EQ(admit(kBob, 16),
            "uid 60002 has 16 of its descriptors waiting to be closed; "
            "refusing pid 7");
  EXPECT_EQ(admit(kBob), "ok");
  EXPECT_EQ(admit(0), "ok");  // root is held to no user's share
  EXPECT_EQ(admit(kCarol), "connection limit (4) reached; refusing pid 7");
  EXPECT_EQ(admit(0), "ok");  // past the limit, from the reserve
  EXPECT_EQ(admit(::geteuid()), "ok");
  EXPECT_EQ(admit(0), "connection limit (4) reached; refusing pid 7");
  seats.erase(seats.begin(), seats.begin() + 3);  // seats given back: Alice's two and Bob's
  EXPECT_EQ(admit(kAlice), "ok");
}

TEST(RegistrationPolicy, HoldsForEveryUserAsTheirCredentialsSay) {
  Limits limits;
  limits.namesPerUser = 2;
  limits.namesPerConnection = 3;
  InProcessManager manager(limits, Policy{{kAlice, kBob}});
  UniqueFd alice = manager.connect(kAlice), alice2 = manager.connect(kAlice);
  UniqueFd bob = manager.connect(kBob), carol = manager.connect(kCarol), root = manager.connect(0);
  UniqueFd root2 = manager.connect(0);
  const struct {
    int peer;
    const char* name;
    status_t expected;
  } steps[] = {
      {carol.get(), "c", kPermissionDenied},  // not allowed to register
      {alice.get(), "a", kOk},
      {alice.get(), "a", kOk},           // again, by the connection that holds it
      {bob.get(), "a", kAlreadyExists},  // another user's live name
      {alice2.get(), "a", kOk},          // the same user moves it; her count stays 1
      {alice2.get(), "b", kOk},
      {alice.get(), "c", kLimitExceeded},  // her two names, from either connection
      {alice.get(), "bad name", kBadValue},
      {root2.get(), "b", kOk},             // root takes a name back from a user
      {alice.get(), "b", kAlreadyExists},  // but no user from root
      {root.get(), "r1", kOk},  // root is held to no user's names
      {root.get(), "r2", kOk},
      {root.get(), "r3", kOk},
      {root.get(), "r4", kLimitExceeded},  // but to a connection's
  };
  for (const auto& step : steps) {
    EXPECT_EQ(manager.registerName(step.peer, step.name), step.expected) << step.name;
  }
  alice2.reset();  // her names go with their connection, and her count with them
  manager.serve();
  EXPECT_EQ(manager.registerName(alice.get(), "c"), kOk);
  EXPECT_EQ(manager.registerName(alice.get(), "d"), kOk);
  EXPECT_EQ(manager.server().used(kAlice, Slot::kNames), 2u);
}

TEST(Handovers, ShareAHostsQueueAmongUsersWithAReserveForRoot) {
  // Eight may wait for one host, two from one user's clients; a user's hosts hold twelve at most.
  Ledger ledger(::geteuid(), {{Slot::kHandovers, {/*most=*/12, Exempt::kPrivileged}}});
  Handovers handovers(ledger, /*perHost=*/8);
  Peer host, otherHost;
  host.who.uid = otherHost.who.uid = kCarol;
  const auto client = [](uid_t uid) {
    Peer peer;
    peer.who.uid = uid;
    peer.privileged = uid == 0;
    return peer;
  };
  const auto grant = [&](const Peer& from, Peer& to, int times) {
    int granted = 0;
    std::string why;
    for (int i = 0; i < times; ++i) granted += handovers.reserve(from, to, &why) == kOk;
    return granted;
  };
  EXPECT_EQ(grant(client(kAlice), host, 3), 2);  // a quarter of the queue
  for (uid_t uid = 70000; uid < 70003; ++uid) EXPECT_EQ(grant(client(uid), host, 2), 2);
  EXPECT_EQ(grant(client(kBob), host, 1), 0);       // the queue is full
  EXPECT_EQ(grant(client(0), host, 3), 2);          // root has a quarter more past it
  EXPECT_EQ(grant(client(kBob), otherHost, 4), 2);  // the hosts' user is at its twelve
  Handovers::taken(host);                           // taken: the queue is empty again
  EXPECT_EQ(grant(client(kAlice), otherHost, 1), 1);
}

// A descriptor the kernel will not pass (here the client's own socket refuses them) costs that
// one answer, never the peer: the lookup says NO_RESOURCES, and the client is served on.
TEST(ManagerInProcess, ADescriptorThatCannotBePassedCostsItsFrameAlone) {
  InProcessManager manager;
  UniqueFd host = manager.connect(0);
  ASSERT_EQ(manager.registerName(host.get(), "svc"), kOk);
  UniqueFd client = manager.connect(kAlice);
  if (!refuseDescriptors(client.get())) GTEST_SKIP() << "the kernel cannot refuse descriptors";
  wire::Frame answer;
  EXPECT_EQ(manager.lookUp(client.get(), "svc", &answer), kNoResources);
  EXPECT_FALSE(answer.connection.valid());
  EXPECT_EQ(manager.lookUp(client.get(), "none"), kNameNotFound);
}

// A peer that hangs up while its request waits (for its user to come under the bound, or for its
// answer to be taken) is dropped, not reported again and again.
TEST(ManagerInProcess, APeerThatHangsUpWhileItWaitsIsDropped) {
  Limits limits;
  limits.queuedBytesPerUser = 1;  // one answer not taken puts a user past its bound
  InProcessManager manager(limits);
  Parcel all;
  ASSERT_EQ(all.writeNullString16(), kOk);
  UniqueFd first = manager.connect(kAlice), second = manager.connect(kAlice);
  EXPECT_EQ(manager.ask(first.get(), manager::kListServices, all), kOk);  // and left unread
  wire::FrameHeader list;
  list.code = manager::kListServices;
  ASSERT_EQ(wire::sendFrame(second.get(), list, all), kOk);  // waits for Alice's bound
  ASSERT_EQ(wire::sendFrame(first.get(), list, all), kOk);   // waits for its answer to go
  manager.serve();
  ASSERT_EQ(manager.server().peers(), 2u);
  second.reset();
  manager.serve();
  EXPECT_EQ(manager.server().peers(), 1u);
  first.reset();
  manager.serve();
  EXPECT_EQ(manager.server().peers(), 0u);
}

// Watchers hear of every change of owner, in order, with the host's credentials; one that stops
// reading is told once that it lost events, and what it leaves unread costs its own user alone.
TEST(ManagerInProcess, WatchersHearEveryChangeAndOneThatStopsReadingCostsItsUserAlone) {
  Limits limits;
  limits.queuedBytesPerUser = 16 * 1024;
  InProcessManager manager(limits, Policy{{kBob}});
  UniqueFd watcher = manager.connect(kAlice);
  UniqueFd host = manager.connect(kBob), host2 = manager.connect(kBob);
  ASSERT_EQ(manager.ask(watcher.get(), manager::kWatch, Parcel()), kOk);
  ASSERT_EQ(manager.registerName(host.get(), "a"), kOk);
  ASSERT_EQ(manager.registerName(host2.get(), "a"), kOk);  // moved by its user
  const auto next = [&](std::string* seen) {
    wire::Frame event;
    const status_t status =
        wire::receiveFrame(watcher.get(), &event, wire::Descriptors::kRefused, true);
    if (status != kOk) return status;
    ParcelReader in(event.payload);
    Credentials who;
    uint64_t hostId = 0;
    *seen = std::to_string(event.header.code) + " " + in.readString16().toUtf8();
    if (event.header.code != manager::kLost) {
      EXPECT_EQ(manager::readUint64(in, &hostId), kOk);
      EXPECT_EQ(manager::readCredentials(in, &who), kOk);
      *seen += " pid " + std::to_string(who.pid);
    }
    return kOk;
  };
  std::string seen;
  for (const char* expected : {"1 a pid 4001", "2 a pid 4001", "1 a pid 4002"}) {
    ASSERT_EQ(next(&seen), kOk);
    EXPECT_EQ(seen, expected);
  }
  // Unread for now: what it has not taken is charged to its user, and before that passes its
  // bound, it is told once that it lost events, and sent nothing more. Nobody else notices.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(manager.registerName(host.get(), ("n" + std::to_string(i)).c_str()), kOk);
  }
  EXPECT_GT(manager.server().used(kAlice, Slot::kBytes), limits.queuedBytesPerUser / 2);
  EXPECT_LE(manager.server().used(kAlice, Slot::kBytes), limits.queuedBytesPerUser + 1024)
      << "its bound, and the word that it lost events";
  EXPECT_EQ(manager.registerName(host.get(), "late"), kOk);
  int events = 0;
  while (next(&seen) == kOk && seen.starts_with("1 n")) ++events;
  EXPECT_GT(events, 4);
  EXPECT_LT(events, 40);
  EXPECT_EQ(seen, "3 ");
  EXPECT_EQ(next(&seen), kWouldBlock);
  watcher.reset();
  manager.serve();
  EXPECT_EQ(manager.server().used(kAlice, Slot::kBytes), 0u);
}

}  // namespace
}  // namespace ovix::servicemanager
