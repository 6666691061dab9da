// The order and the shares of a host's calls, in one process with made-up users and objects.
#include "host/scheduler.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovix {
namespace {

char gObjects[8];  // objects 0 to 7, by their addresses

// Plays steps against a scheduler: "add TICKET CONNECTION OBJECT USER [oneway]", "next TICKET"
// (the call it must give), "next" (none may run) and "done TICKET".
class Player {
 public:
  explicit Player(Scheduler& scheduler) : scheduler_(scheduler) {}
  void play(const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
      char verb[8] = {};
      char oneWay[8] = {};
      unsigned long ticket = 0, connection = 0, object = 0, user = 0;
      const int read = std::sscanf(step.c_str(), "%7s %lu %lu %lu %lu %7s", verb, &ticket,
                                   &connection, &object, &user, oneWay);
      const std::string what = verb;
      if (what == "add") {
        ASSERT_GE(read, 5) << step;
        scheduler_.add({ticket, connection, &gObjects[object], static_cast<uid_t>(user),
                        std::string(oneWay) == "oneway"});
      } else if (what == "next") {
        const std::optional<Scheduler::Call> call = scheduler_.next();
        if (read < 2) {
          EXPECT_FALSE(call) << step << " gave " << (call ? call->ticket : 0);
          continue;
        }
        ASSERT_TRUE(call) << step;
        EXPECT_EQ(call->ticket, ticket) << step;
        running_[call->ticket] = *call;
      } else {
        ASSERT_TRUE(running_.contains(ticket)) << step;
        scheduler_.done(running_[ticket]);
        running_.erase(ticket);
      }
    }
  }

 private:
  Scheduler& scheduler_;
  std::map<uint64_t, Scheduler::Call> running_;
};

TEST(Scheduler, StartsEachLaneInOrderAndLetsTheLanesOfAnObjectTakeTurns) {
  Scheduler scheduler(1000, {});
  Player(scheduler).play({
                      // One connection, two objects: the busy object's next call waits, the
                      // other object's does not.
                      "add 1 1 0 1000", "add 2 1 0 1000", "add 3 1 1 1000", "next 1", "next 3",
                      "next", "done 1", "next 2", "done 2", "done 3",
                      // A burst of one client and one call of another take turns on the object.
                      "add 4 1 0 1000", "add 5 1 0 1000", "add 6 1 0 1000", "add 7 2 0 1000",
                      "next 4", "done 4", "next 7", "done 7", "next 5", "done 5", "next 6",
                      "done 6", "next",
                  });
  EXPECT_EQ(scheduler.waiting(), 0u);
  EXPECT_EQ(scheduler.running(), 0u);
}

TEST(Scheduler, RunsALanesOneWayCallsOneAtATimeEvenOnAnObjectThatTakesCallsAtOnce) {
  Scheduler scheduler(1000, {});
  scheduler.setAtOnce(&gObjects[0], true);
  Player(scheduler).play({
                      "add 1 1 0 1000 oneway", "add 2 1 0 1000 oneway", "add 3 1 0 1000",
                      "add 4 2 0 1000", "add 5 2 0 1000",
                      // Another connection's calls run beside the one-way call; this lane's
                      // next one-way call, and its two-way call behind it, wait for it.
                      "next 1", "next 4", "next 5", "next", "done 1", "next 2", "next", "done 2",
                      "next 3",
                  });
}

TEST(Scheduler, KeepsEachUserToItsShareAndTheRestOfThePoolForRootAndTheHostsOwnUser) {
  Scheduler scheduler(1000, {/*threads=*/5, /*perUser=*/2, /*ofUsers=*/3});
  Player(scheduler).play({
      // Two of 60001's run, its third waits for its share.
      "add 1 1 0 60001", "add 2 2 1 60001", "add 3 3 2 60001", "next 1", "next 2", "next",
      // One of 60001's ends: its waiting call runs, after 60002's that waited for the object.
      "add 4 4 0 60002", "done 1", "next 4", "next 3", "add 5 5 1 60002", "done 2", "next 5",
      // Other users hold their three threads: 60003 waits; root and the host's own user do not.
      "add 6 6 3 60003", "next", "add 7 7 4 0", "add 8 8 5 1000", "next 7", "next 8",
      // The pool is full: root's next call waits for a thread, then runs on the first that frees;
      // 60003's runs once another user's call ends.
      "add 9 9 6 0", "next", "done 7", "next 9", "done 4", "next 6",
  });
  EXPECT_EQ(scheduler.runningOf(60001), 1u);
  EXPECT_EQ(scheduler.runningOf(60002), 1u);
  EXPECT_EQ(scheduler.runningOf(60003), 1u);
  EXPECT_EQ(scheduler.waiting(), 0u);
}

TEST(Scheduler, ForgetsTheCallsOfAConnectionThatWentWhileLettingItsRunningOnesEnd) {
  Scheduler scheduler(1000, {});
  Player player(scheduler);
  player.play({"add 1 1 0 1000", "add 2 1 0 1000", "add 3 1 1 1000", "add 4 2 0 1000", "next 1"});
  const std::vector<uint64_t> forgotten = scheduler.forget(1);
  EXPECT_EQ(std::set<uint64_t>(forgotten.begin(), forgotten.end()), (std::set<uint64_t>{2, 3}));
  player.play({"next", "done 1", "next 4", "done 4", "next"});
}

// A call of a chain given to a waiting thread takes the object's turn in turn with the lanes that
// wait for it; a call taking back the turn it let go of goes first.
TEST(Scheduler, LetsGivenCallsTakeTurnsWithTheLanesAndTakingBackGoFirst) {
  Scheduler scheduler(1000, {});
  Player player(scheduler);
  Waiter& waiter = Waiter::mine();
  const auto turn = [&](bool given) { return Scheduler::Turn{&waiter, false, given}; };
  player.play({"add 1 1 0 2000", "next 1"});
  scheduler.leave(&gObjects[0]);  // call 1 waits for a reply
  Scheduler::Turn first = turn(true), second = turn(true), back = turn(false);
  EXPECT_TRUE(scheduler.enter(&gObjects[0], &first));
  player.play({"add 2 2 0 3000", "next"});  // the object is the given call's
  scheduler.leave(&gObjects[0]);
  EXPECT_FALSE(scheduler.enter(&gObjects[0], &second));  // the lane waiting has it next
  player.play({"next 2"});
  EXPECT_FALSE(scheduler.enter(&gObjects[0], &back));
  player.play({"done 2"});
  EXPECT_TRUE(back.granted);  // ahead of the given call that came first
  EXPECT_FALSE(second.granted);
  scheduler.leave(&gObjects[0]);
  EXPECT_TRUE(second.granted);
}

}  // namespace
}  // namespace ovix
