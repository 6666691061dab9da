#include "accounting/flow.h"

#include <cerrno>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "wire/socket.h"

namespace ovix {
namespace {

constexpr uid_t kSelf = 990, kAlice = 60001, kBob = 60002;

// A flow over socket pairs, with made-up users: ours are watched by the flow, theirs play the peer.
class FlowRig {
 public:
  explicit FlowRig(size_t bytesPerUser)
      : ledger_(kSelf, {{Slot::kBytes, {bytesPerUser, Exempt::kPrivileged}}}),
        flow(poller_, ledger_) {}

  // Opens connection `id` of `user`; the peer's end is returned.
  UniqueFd open(uint64_t id, uid_t user) {
    UniqueFd ours, theirs;
    EXPECT_EQ(makeSocketPair(&ours, &theirs), kOk);
    EXPECT_TRUE(flow.open(id, ours.get(), user));
    ours_.push_back(std::move(ours));
    return theirs;
  }

  // The events the poller reports for `id` within `ms`, each handed to the flow; what the flow
  // said of the last (kWait when none came).
  Flow::Next turn(uint64_t id, int ms = 50) {
    epoll_event events[16];
    Flow::Next next = Flow::Next::kWait;
    const int count = poller_.wait(events, 16, ms);
    for (int i = 0; i < count; ++i) {
      const Flow::Next said = flow.onEvent(events[i].data.u64, events[i].events);
      if (events[i].data.u64 == id) next = said;
    }
    return next;
  }

  size_t held(uid_t user) const { return ledger_.used(user, Slot::kBytes); }
  int lastOurs() const { return ours_.back().get(); }

 private:
  Poller poller_;
  Ledger ledger_;
  std::vector<UniqueFd> ours_;

 public:
  Flow flow;
};

Outgoing answer(size_t bytes) {
  Outgoing frame;
  frame.header.kind = wire::FrameKind::kReply;
  discard(frame.payload.setData(std::string(bytes, 'a').data(), bytes), "a small parcel");
  return frame;
}

// Reads one whole frame from `peer`, as a client takes its answer.
bool take(int peer, size_t* bytes = nullptr) {
  wire::Frame frame;
  const status_t status = wire::receiveFrame(peer, &frame);
  if (bytes) *bytes = frame.payload.dataSize();
  return status == kOk;
}

// A connection's next request is read only once the peer has taken its answer, which is charged
// to the user until then; a take is noticed from the socket's room, without a request to read.
TEST(Flow, ReadsAConnectionAgainOnlyOnceItsAnswerIsTaken) {
  FlowRig rig(1 << 20);
  UniqueFd peer = rig.open(1, kAlice);
  EXPECT_TRUE(rig.flow.mayRead(1));
  ASSERT_EQ(rig.flow.send(1, answer(100)), kOk);
  EXPECT_GT(rig.held(kAlice), 100u);
  ASSERT_EQ(wire::sendFrame(peer.get(), {}, Parcel()), kOk);  // the next request, early
  EXPECT_FALSE(rig.flow.mayRead(1));
  EXPECT_EQ(rig.turn(1), Flow::Next::kWait) << "reported while its answer waits";
  ASSERT_TRUE(take(peer.get()));
  EXPECT_EQ(rig.turn(1, 1000), Flow::Next::kRead);
  EXPECT_EQ(rig.held(kAlice), 0u);
  EXPECT_TRUE(rig.flow.mayRead(1));
  // A peer that hangs up while its answer waits took all it will: read on, to find the end.
  ASSERT_EQ(rig.flow.send(1, answer(100)), kOk);
  EXPECT_FALSE(rig.flow.mayRead(1));
  peer.reset();
  EXPECT_EQ(rig.turn(1, 1000), Flow::Next::kRead);
  EXPECT_EQ(rig.held(kAlice), 0u);
}

// A user past its quota has none of its connections read until its answers are taken; other
// users, and the privileged, are read meanwhile; and a gate holds users back until a recheck.
TEST(Flow, HoldsAUserPastItsQuotaAndWakesItAsItsAnswersAreTaken) {
  FlowRig rig(2000);
  UniqueFd a = rig.open(1, kAlice), b = rig.open(2, kAlice), c = rig.open(3, kBob);
  UniqueFd root = rig.open(4, 0), d = rig.open(5, kAlice);
  ASSERT_EQ(rig.flow.send(1, answer(1500)), kOk);  // with what the kernel adds: past 2000
  ASSERT_EQ(rig.flow.send(4, answer(1 << 16)), kOk);
  ASSERT_EQ(wire::sendFrame(b.get(), {}, Parcel()), kOk);
  EXPECT_FALSE(rig.flow.mayRead(2)) << "Alice is past her quota";
  EXPECT_TRUE(rig.flow.mayRead(3)) << "Bob is not";
  EXPECT_EQ(rig.flow.send(3, answer(1500), /*onlyWithinQuota=*/true), kLimitExceeded);
  EXPECT_EQ(rig.held(kBob), 0u) << "refused, and not charged";
  EXPECT_EQ(rig.turn(2), Flow::Next::kWait);
  // One that hangs up while it waits for the quota is done with: nothing it asked waits for it.
  EXPECT_FALSE(rig.flow.mayRead(5));
  d.reset();
  EXPECT_EQ(rig.turn(5, 1000), Flow::Next::kGone);
  rig.flow.close(5);
  ASSERT_TRUE(take(a.get()));
  // The take shows as room on Alice's first connection, and wakes her second.
  rig.turn(1, 1000);
  EXPECT_EQ(rig.held(kAlice), 0u);
  EXPECT_EQ(rig.turn(2, 1000), Flow::Next::kRead);
  EXPECT_TRUE(rig.flow.mayRead(2));
  // A gate that says no holds a user back until it says yes and the flow looks again.
  bool open = false;
  rig.flow.gate = [&open](uid_t user) { return open || user != kBob; };
  EXPECT_FALSE(rig.flow.mayRead(3));
  ASSERT_EQ(wire::sendFrame(c.get(), {}, Parcel()), kOk);
  EXPECT_EQ(rig.turn(3), Flow::Next::kWait);
  open = true;
  rig.flow.recheck();
  EXPECT_EQ(rig.turn(3, 1000), Flow::Next::kRead);
}

// An answer larger than the socket takes goes out as the peer makes room, whole and in order; a
// connection cut off is done with once its peer has taken what it was sent; and one whose events
// cannot be changed is reported, not left to wait.
TEST(Flow, SendsWhatTheSocketTakesLingersForTheTakeAndReportsWhatItCannotWatch) {
  FlowRig rig(64 << 20);
  UniqueFd peer = rig.open(1, kAlice);
  ASSERT_EQ(rig.flow.send(1, answer(wire::kMaxPayload)), kOk);
  ASSERT_EQ(rig.flow.send(1, answer(3)), kOk);
  size_t bytes = 0;
  wire::FrameReader reader;
  wire::Frame frame;
  for (int turns = 0; turns < 1000 && bytes != 3; ++turns) {
    status_t status;
    while ((status = reader.read(peer.get(), &frame, /*nonBlocking=*/true)) == kPending) {
    }
    if (status == kOk) bytes = frame.payload.dataSize();
    rig.turn(1, 10);
  }
  EXPECT_EQ(bytes, 3u) << "the second answer, after the whole of the first";
  ASSERT_EQ(rig.flow.send(1, answer(100)), kOk);
  EXPECT_FALSE(rig.flow.linger(1));
  ASSERT_TRUE(take(peer.get()));
  EXPECT_EQ(rig.turn(1, 1000), Flow::Next::kGone);
  rig.flow.close(1);

  UniqueFd other = rig.open(2, kBob);
  // Its descriptor replaced behind the flow's back: epoll knows nothing of what it is now.
  UniqueFd stranger(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  ASSERT_GE(::dup2(stranger.get(), rig.lastOurs()), 0);
  rig.flow.gate = [](uid_t) { return false; };
  EXPECT_FALSE(rig.flow.mayRead(2));
  const auto failed = rig.flow.takeFailed();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, 2u);
  EXPECT_EQ(failed[0].second, ENOENT);
  EXPECT_TRUE(rig.flow.takeFailed().empty()) << "reported once";
}

}  // namespace
}  // namespace ovix
