#include "accounting/ledger.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ovix {
namespace {

constexpr uid_t kSelf = 990, kAlice = 60001, kBob = 60002;

// Each user has exactly its limit, whoever else holds what; the privileged have no limit where the
// table says so, and one where it does not.
TEST(Ledger, GivesEachUserExactlyItsLimitAndThePrivilegedWhatTheTableSays) {
  Ledger ledger(
      kSelf, {{Slot::kBytes, {512, Exempt::kPrivileged}}, {Slot::kRefusals, {2, Exempt::kNobody}}});
  const struct {
    uid_t user;
    Slot slot;
    size_t amount;
    status_t expected;
  } steps[] = {
      {kAlice, Slot::kBytes, 512, kOk},             // exactly the limit
      {kAlice, Slot::kBytes, 1, kLimitExceeded},    // one more is too many
      {kBob, Slot::kBytes, 513, kLimitExceeded},    // more than the limit at once
      {kBob, Slot::kBytes, 512, kOk},               // another user's is its own
      {kBob, Slot::kNames, SIZE_MAX, kOk},          // a slot without a limit
      {0, Slot::kBytes, SIZE_MAX / 2, kOk},         // root, exempt
      {kSelf, Slot::kBytes, SIZE_MAX / 2, kOk},     // our own user, exempt
      {kSelf, Slot::kRefusals, 2, kOk},             // but not where the table says nobody is
      {kSelf, Slot::kRefusals, 1, kLimitExceeded},  //
      {0, Slot::kRefusals, 3, kLimitExceeded},      //
  };
  std::vector<Charge> held;
  for (const auto& step : steps) {
    Charge charge;
    EXPECT_EQ(ledger.charge(&charge, step.user, step.slot, step.amount), step.expected)
        << step.user << " " << step.amount;
    EXPECT_EQ(charge.empty(), step.expected != kOk);
    held.push_back(std::move(charge));
  }
  EXPECT_EQ(ledger.used(kAlice, Slot::kBytes), 512u);
  EXPECT_EQ(ledger.used(0, Slot::kBytes), SIZE_MAX / 2) << "counted, though exempt";
  EXPECT_TRUE(ledger.isPrivileged(0) && ledger.isPrivileged(kSelf) && !ledger.isPrivileged(kAlice));
  // Near the top of size_t, a limit still holds: no sum wraps around to pass it.
  Ledger wide(kSelf, {{Slot::kBytes, {SIZE_MAX - 1, Exempt::kNobody}}});
  Charge most, more;
  EXPECT_EQ(wide.charge(&most, kAlice, Slot::kBytes, SIZE_MAX - 1), kOk);
  EXPECT_EQ(wide.charge(&more, kAlice, Slot::kBytes, 2), kLimitExceeded);
  EXPECT_EQ(wide.charge(&more, kAlice, Slot::kBytes, SIZE_MAX), kLimitExceeded);
}

// A charge is given back when it goes, when it is released, moved over or charged again, and
// grows only within the limit; a user who holds nothing leaves no entry behind.
TEST(Ledger, GivesEveryChargeBackOnceWhicheverWayItGoes) {
  Ledger ledger(kSelf, {{Slot::kConnections, {3, Exempt::kNobody}}});
  {
    Charge a;
    ASSERT_EQ(ledger.charge(&a, kAlice, Slot::kConnections, 2), kOk);
    Charge b = std::move(a);  // moved: counted once
    EXPECT_EQ(ledger.used(kAlice, Slot::kConnections), 2u);
    EXPECT_TRUE(a.empty());
    Charge c;
    ASSERT_EQ(ledger.charge(&c, kAlice, Slot::kConnections, 1), kOk);
    c = std::move(b);  // c's own charge is given back, b's stays
    EXPECT_EQ(ledger.used(kAlice, Slot::kConnections), 2u);
    // Charged again to the same slot, its old amount does not count against the new.
    EXPECT_EQ(ledger.charge(&c, kAlice, Slot::kConnections, 3), kOk);
    EXPECT_EQ(ledger.used(kAlice, Slot::kConnections), 3u);
    EXPECT_EQ(c.resize(4), kLimitExceeded);
    EXPECT_EQ(c.amount(), 3u);
    EXPECT_EQ(c.resize(1), kOk);
    c.resizeAnyway(5);  // let in already, past the limit: counted all the same
    EXPECT_EQ(ledger.used(kAlice, Slot::kConnections), 5u);
    EXPECT_FALSE(ledger.fits(kAlice, Slot::kConnections, 0));
    Charge d;
    EXPECT_EQ(ledger.charge(&d, kAlice, Slot::kConnections, 1), kLimitExceeded);
    ledger.chargeAnyway(&d, kAlice, Slot::kConnections, 1);
    EXPECT_EQ(ledger.used(kAlice, Slot::kConnections), 6u);
    d.release();
    d.release();  // twice gives back once
    EXPECT_EQ(ledger.used(kAlice, Slot::kConnections), 5u);
    Charge unused;
    EXPECT_EQ(unused.resize(1), kInvalidOperation);
  }
  EXPECT_EQ(ledger.used(kAlice, Slot::kConnections), 0u);
  EXPECT_EQ(ledger.users(), 0u);
  // A limit lowered later holds for what comes next; what is held stays.
  Charge e;
  ASSERT_EQ(ledger.charge(&e, kBob, Slot::kConnections, 3), kOk);
  ledger.setMost(Slot::kConnections, 1);
  EXPECT_EQ(e.amount(), 3u);
  EXPECT_EQ(e.resize(2), kOk);
  EXPECT_EQ(e.resize(3), kLimitExceeded);
}

}  // namespace
}  // namespace ovix
