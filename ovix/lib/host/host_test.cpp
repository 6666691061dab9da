// A host's units in one process: its clients' limits with made-up users, its registration state
// machine with the test as the manager, and a client that meets a host that breaks the protocol.
#include "host/host_clients.h"
#include "host/host_registration.h"
#include "client/host_connection.h"

#include <chrono>
#include <thread>

#include <ovix/call.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "wire/manager_protocol.h"
#include "wire/socket.h"

namespace ovix {
namespace {

bool closedByHost(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

TEST(HostClients, ServeEachUserItsShareWithinTheHostsBudget) {
  Poller poller;
  auto shared = std::make_shared<HostClients>(
      poller, HostLimits{/*connections=*/4, /*connectionsPerUser=*/2}, ::geteuid(), 16);
  HostClients& clients = *shared;
  std::vector<UniqueFd> ends;
  for (uid_t uid : {60001u, 60001u, 60001u, 60002u, 0u, 0u}) {
    UniqueFd ours, theirs;
    ASSERT_EQ(makeSocketPair(&ours, &theirs), kOk);
    clients.admit(OwnedSocket(std::move(theirs)), {uid, uid, 1});
    ends.push_back(std::move(ours));
  }
  // The third of one user's is refused, and root, held to no user's share, by the budget.
  const bool closed[] = {false, false, true, false, false, true};
  for (size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(closedByHost(ends[i].get()), closed[i]) << i;
  EXPECT_EQ(clients.size(), 4u);
  EXPECT_EQ(clients.used(60001, Slot::kConnections), 2u);
}

// A client that sends an object and has it dropped leaves a release waiting on its connection
// alone: a turn visits that one, not every client (which let one user make every turn as slow as
// the host has connections).
TEST(HostClients, TidiesOnlyTheConnectionsWhoseReleasesWait) {
  class Local : public LocalBinder {
   public:
    Local() : LocalBinder(String16("t.I")) {}
  };
  const sp<IBinder> service(new Local());
  Poller poller;
  auto shared = std::make_shared<HostClients>(
      poller, HostLimits{/*connections=*/64, /*connectionsPerUser=*/64}, ::geteuid(), 16,
      [&](uint32_t handle) { return handle == 1 ? service : nullptr; });
  HostClients& clients = *shared;
  HostClients::Locked locked(clients);
  std::vector<UniqueFd> ends;
  for (int i = 0; i < 50; ++i) {
    UniqueFd ours, theirs;
    ASSERT_EQ(makeSocketPair(&ours, &theirs), kOk);
    clients.admit(OwnedSocket(std::move(theirs)), {::geteuid(), ::getegid(), 1});
    ends.push_back(std::move(ours));
  }
  constexpr size_t kSender = 20;
  wire::FrameHeader call;
  call.handle = 1;
  call.code = 1;
  call.flags = kFlagOneWay;
  call.frameFlags = wire::kCarriesObjects;
  Parcel payload;  // one object of the client's, then the table: its offset and the count
  for (uint32_t word : {static_cast<uint32_t>(kSenderObjectKind), kFirstObjectHandle, 0u, 1u}) {
    ASSERT_EQ(payload.writeUint32(word), kOk);
  }
  ASSERT_EQ(wire::sendFrame(ends[kSender].get(), call, payload), kOk);
  int served = 0;
  const HostClients::Dispatch dispatch = [&](const sp<IBinder>&, const wire::Frame&,
                                             const Credentials&, Parcel*) {
    ++served;
    return kOk;  // the object is not kept: its proxy goes with the request
  };
  clients.handle(16 + kSender, EPOLLIN, dispatch);
  std::optional<HostClients::Call> queued = clients.next();
  ASSERT_TRUE(queued);
  clients.run(*queued, locked.lock(), dispatch);
  ASSERT_EQ(served, 1);
  ASSERT_TRUE(clients.untidy());
  EXPECT_EQ(clients.tidyObjects(), 1u);
  EXPECT_FALSE(clients.untidy());
  EXPECT_EQ(clients.tidyObjects(), 0u);
  wire::Frame release;
  ASSERT_EQ(wire::receiveFrame(ends[kSender].get(), &release, wire::Descriptors::kRefused,
                               /*nonBlocking=*/true),
            kOk);
  EXPECT_EQ(release.header.kind, wire::FrameKind::kRelease);
  EXPECT_EQ(release.header.handle, kFirstObjectHandle);
  EXPECT_EQ(release.header.code, 1u);
}

// On a version 4 connection a client may leave kMostUntaken replies untaken; past them its next
// transactions wait unread until it takes some. On a version 3 one, one.
TEST(HostClients, ReadAClientsTransactionsOnlyWhileItsUntakenRepliesAreWithinItsBound) {
  class Local : public LocalBinder {
   public:
    Local() : LocalBinder(String16("t.I")) {}
  };
  const sp<IBinder> service(new Local());
  for (const uint8_t version : {wire::kVersion3, wire::kVersion4}) {
    Poller poller;
    auto clients = std::make_shared<HostClients>(
        poller, HostLimits{/*connections=*/4, /*connectionsPerUser=*/4}, ::geteuid(), 16,
        [&](uint32_t handle) { return handle == 1 ? service : nullptr; });
    HostClients::Locked locked(*clients);
    UniqueFd client, theirs;
    ASSERT_EQ(makeSocketPair(&client, &theirs), kOk);
    clients->admit(OwnedSocket(std::move(theirs)), {60001, 60001, 1}, version);
    wire::FrameHeader call;
    call.version = version;
    call.handle = 1;
    call.code = 1;
    const size_t bound = version == wire::kVersion4 ? kMostUntaken : 1;
    for (size_t i = 0; i < bound + 4; ++i) {
      call.id = static_cast<uint32_t>(i + 1);
      ASSERT_EQ(wire::sendFrame(client.get(), call, Parcel()), kOk);
    }
    size_t served = 0;
    const HostClients::Dispatch dispatch = [&](const sp<IBinder>&, const wire::Frame&,
                                               const Credentials&, Parcel*) {
      ++served;
      return kOk;
    };
    // What a turn reads waits to run; each call run is answered.
    const auto turn = [&] {
      for (size_t i = 0; i < bound + 4; ++i) clients->handle(16, EPOLLIN, dispatch);
    };
    const auto runAll = [&] {
      while (std::optional<HostClients::Call> next = clients->next()) {
        clients->run(*next, locked.lock(), dispatch);
      }
    };
    // Read, unanswered, they count against the bound as much as answers not taken do.
    turn();
    runAll();
    EXPECT_EQ(served, bound) << int(version);
    turn();
    runAll();
    EXPECT_EQ(served, bound) << int(version);
    // Once it takes its replies, the rest are read.
    for (size_t i = 0; i < bound; ++i) {
      wire::Frame reply;
      ASSERT_EQ(wire::receiveFrame(client.get(), &reply), kOk);
      EXPECT_EQ(reply.header.id, version == wire::kVersion4 ? i + 1 : 0) << i;
    }
    turn();
    runAll();
    EXPECT_EQ(served, version == wire::kVersion4 ? bound + 4 : bound + 1) << int(version);
  }
}

TEST(HostClients, KeepCallsOfAUserWithinItsBoundAndAnswerThemInAnyOrder) {
  struct Keeper : public LocalBinder {
    Keeper() : LocalBinder(String16("t.I")) {}
    status_t onTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override {
      CallContext& context = CallContext::current();
      withDeadline += context.deadline().isSet() && !context.cancelled() ? 1 : 0;
      KeptCall call = context.keep();
      if (!call) return kLimitExceeded;
      kept.push_back(std::move(call));
      return kOk;
    }
    std::vector<KeptCall> kept;
    size_t withDeadline = 0;
  };
  const sp<Keeper> keeper = sp<Keeper>::make();
  Poller poller;
  auto clients = std::make_shared<HostClients>(
      poller, HostLimits{/*connections=*/4, /*connectionsPerUser=*/4}, ::geteuid(), 16,
      [&](uint32_t handle) { return handle == 1 ? sp<IBinder>(keeper) : nullptr; });
  HostClients::Locked locked(*clients);
  UniqueFd client, theirs;
  ASSERT_EQ(makeSocketPair(&client, &theirs), kOk);
  clients->admit(OwnedSocket(std::move(theirs)), {60001, 60001, 1}, wire::kVersion4);
  // One more than the user may have kept, each with its deadline, from one connection: kept calls
  // no longer hold back its reading.
  constexpr size_t kCalls = kMaxKeptCallsPerUser + 1;
  wire::FrameHeader call;
  call.version = wire::kVersion4;
  call.handle = 1;
  call.code = 1;
  call.status = static_cast<int32_t>(wire::deadlineWord(Deadline::in(60000)));
  for (size_t i = 0; i < kCalls; ++i) {
    call.id = static_cast<uint32_t>(i + 1);
    ASSERT_EQ(wire::sendFrame(client.get(), call, Parcel()), kOk);
  }
  const HostClients::Dispatch dispatch = [](const sp<IBinder>& target, const wire::Frame& request,
                                            const Credentials&, Parcel* reply) {
    return target->sendTransaction(request.header.code, request.payload, reply);
  };
  // A call read and waiting to run is charged at the buffer it holds, whatever it carries.
  clients->handle(16, EPOLLIN, dispatch);
  EXPECT_GE(clients->used(60001, Slot::kBytes), wire::kMaxInlinePayload);
  for (size_t turn = 0; turn < kCalls && keeper->withDeadline < kCalls; ++turn) {
    clients->handle(16, EPOLLIN, dispatch);
    while (std::optional<HostClients::Call> next = clients->next()) {
      clients->run(*next, locked.lock(), dispatch);
    }
  }
  ASSERT_EQ(keeper->withDeadline, kCalls);
  EXPECT_EQ(keeper->kept.size(), kMaxKeptCallsPerUser);
  EXPECT_EQ(clients->used(60001, Slot::kKeptCalls), kMaxKeptCallsPerUser);
  // The one past the bound is answered at once; the kept ones when their service says, in any
  // order: the sixth answered, the first dropped.
  EXPECT_EQ(keeper->kept[5].answer(kOk), kOk);
  keeper->kept[0] = KeptCall();
  for (const auto& [id, status] : std::vector<std::pair<uint32_t, status_t>>{
           {kCalls, kLimitExceeded}, {6, kOk}, {1, kCallDropped}}) {
    wire::Frame reply;
    ASSERT_EQ(wire::receiveFrame(client.get(), &reply), kOk);
    EXPECT_EQ(reply.header.id, id);
    EXPECT_EQ(reply.header.status, status) << id;
  }
  EXPECT_EQ(keeper->kept[5].answer(kOk), kInvalidOperation);  // answered already
  EXPECT_EQ(clients->used(60001, Slot::kKeptCalls), kMaxKeptCallsPerUser - 2);
  // The host going first takes back what they were charged; they answer nobody then.
  locked.lock().unlock();
  clients.reset();
  EXPECT_EQ(keeper->kept[7].answer(kOk), kDeadObject);
  keeper->kept.clear();
}

// The test plays the manager: a host that reconnects registers its names again one at a time, and
// asks again, every second, for one that another user took meanwhile.
TEST(HostRegistration, AsksAgainForANameAnotherUserTookWhileTheManagerWasAway) {
  const std::string path = "/tmp/ovix-registration-" + std::to_string(::getpid());
  ::unlink(path.c_str());
  Poller poller;
  HostRegistration registration(poller, 1, 2, [](OwnedSocket, const Credentials&, uint8_t) {});
  UniqueFd manager, first;
  ASSERT_EQ(makeSocketPair(&first, &manager), kOk);
  ASSERT_TRUE(registration.adopt(std::move(first), path));
  // The answers are there before the requests: add() takes the one it waits for.
  const auto answer = [](int fd, status_t status) {
    wire::FrameHeader reply;
    reply.kind = wire::FrameKind::kReply;
    reply.code = manager::kRegisterService;
    reply.status = status;
    return wire::sendFrame(fd, reply, Parcel());
  };
  for (const char* name : {"mine", "contested"}) {
    ASSERT_EQ(answer(manager.get(), kOk), kOk);
    ASSERT_EQ(registration.add(String16(name), 1), kOk);
    wire::Frame request;
    ASSERT_EQ(wire::receiveFrame(manager.get(), &request), kOk);
  }
  registration.setReconnect(true, 10);
  manager.reset();
  registration.lost();
  UniqueFd listener = listenSeqpacket(path);
  ASSERT_TRUE(listener.valid());
  // The event loop, with the test's side of it in between: greet, then answer each registration.
  std::vector<std::string> asked;
  UniqueFd next;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (asked.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    epoll_event events[4];
    const int count = poller.wait(events, 4, 20);
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == 2) {
        registration.onTimer();
      } else {
        EXPECT_TRUE(registration.onManagerEvent(events[i].events));
      }
    }
    if (!next.valid()) {
      next.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      wire::FrameHeader greeting;
      greeting.kind = wire::FrameKind::kGreeting;
      if (next.valid()) {
        ASSERT_EQ(wire::sendFrame(next.get(), greeting, Parcel()), kOk);
      }
    }
    wire::Frame request;
    if (next.valid() &&
        wire::receiveFrame(next.get(), &request, wire::Descriptors::kRefused, true) == kOk) {
      ParcelReader in(request.payload);
      asked.push_back(in.readString16().toUtf8());
      // Another user holds "contested" the first time it is asked for.
      const bool taken = asked.back() == "contested" && asked.size() == 1;
      ASSERT_EQ(answer(next.get(), taken ? kAlreadyExists : kOk), kOk);
    }
  }
  ::unlink(path.c_str());
  EXPECT_EQ(asked, (std::vector<std::string>{"contested", "mine", "contested"}));
  EXPECT_EQ(registration.names().size(), 2u);
}

// A reply for another object or code than the request's is a breach: the connection is done, and
// every transaction on it answers DEAD_OBJECT from then on.
TEST(HostConnection, GivesUpOnAHostWhoseReplyIsNotForTheRequest) {
  for (const uint8_t version : {wire::kVersion3, wire::kVersion4}) {
    for (const bool wrongHandle : {true, false}) {
      UniqueFd ours, host;
      ASSERT_EQ(makeSocketPair(&ours, &host), kOk);
      const auto connection =
          std::make_shared<HostConnection>(OwnedSocket(std::move(ours)), version);
      wire::FrameHeader reply;
      reply.version = version;
      reply.kind = wire::FrameKind::kReply;
      reply.handle = wrongHandle ? 9 : 1;
      reply.code = wrongHandle ? 5 : 6;
      reply.id = version == wire::kVersion4 ? 1 : 0;  // the first call's
      ASSERT_EQ(wire::sendFrame(host.get(), reply, Parcel()), kOk);
      Parcel answer;
      EXPECT_EQ(connection->transact(1, 5, Parcel(), &answer, 0, 0), kDeadObject);
      EXPECT_TRUE(connection->isClosed());
      EXPECT_EQ(connection->transact(1, 5, Parcel(), &answer, 0, 0), kDeadObject);
    }
  }
}

// Version 4: a call past its limit ends alone, and its late reply, told by its id, is dropped and
// counted; a reply to an id never sent breaks the protocol.
TEST(HostConnection, DropsALateReplyAndGivesUpOnAForgedOne) {
  UniqueFd ours, host;
  ASSERT_EQ(makeSocketPair(&ours, &host), kOk);
  const auto connection =
      std::make_shared<HostConnection>(OwnedSocket(std::move(ours)), wire::kVersion4);
  const auto answer = [&](const wire::Frame& call, uint32_t id, int32_t value) {
    wire::FrameHeader reply = call.header;
    reply.kind = wire::FrameKind::kReply;
    reply.id = id;
    Parcel payload;
    EXPECT_EQ(payload.writeInt32(value), kOk);
    EXPECT_EQ(wire::sendFrame(host.get(), reply, payload), kOk);
  };
  std::thread peer([&] {
    wire::Frame first, second, third;
    ASSERT_EQ(wire::receiveFrame(host.get(), &first), kOk);
    ASSERT_EQ(wire::receiveFrame(host.get(), &second), kOk);
    EXPECT_NE(first.header.id, second.header.id);
    answer(first, first.header.id, 1);  // late: its caller has given up
    answer(second, second.header.id, 2);
    ASSERT_EQ(wire::receiveFrame(host.get(), &third), kOk);
    answer(third, third.header.id + 1000, 3);  // no call has that id
  });
  Parcel reply;
  EXPECT_EQ(connection->transact(1, 5, Parcel(), &reply, 0, 50), kTimedOut);
  EXPECT_FALSE(connection->isClosed());
  ASSERT_EQ(connection->transact(1, 5, Parcel(), &reply, 0, 0), kOk);
  EXPECT_EQ(reply.readInt32(), 2);
  EXPECT_EQ(connection->lateReplies(), 1u);
  EXPECT_EQ(connection->transact(1, 5, Parcel(), &reply, 0, 0), kDeadObject);
  EXPECT_TRUE(connection->isClosed());
  peer.join();
}

}  // namespace
}  // namespace ovix
