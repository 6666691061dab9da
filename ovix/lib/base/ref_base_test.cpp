/*
 * Tests sp strong references to RefBase objects through a Tracked type that increments a caller's
 * counter in its destructor. Each test checks strong counts after copies, assignment, moves,
 * conversion to a base and copies on several threads, and that the counter reaches 1 only when the
 * last reference is cleared.
 */
#include <ovix/ref_base.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ovix {
namespace {

class Tracked : public RefBase {
 public:
  explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
  ~Tracked() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

class Derived : public Tracked {
 public:
  using Tracked::Tracked;
};

TEST(StrongReference, DestroysTheObjectExactlyWhenTheLastReferenceGoes) {
  int destroyed = 0;
  sp<Tracked> first = sp<Tracked>::make(&destroyed);
  EXPECT_EQ(first->getStrongCount(), 1);
  {
    sp<Tracked> copy = first;
    sp<Tracked> assigned;
    assigned = copy;
    // Three references are held here: first, copy and assigned.
    EXPECT_EQ(first->getStrongCount(), 3);
  }
  EXPECT_EQ(destroyed, 0);
  sp<Tracked> moved = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(moved->getStrongCount(), 1);
  moved = moved;  // self-assignment keeps the object
  EXPECT_EQ(destroyed, 0);
  moved.clear();
  EXPECT_EQ(destroyed, 1);
}

TEST(StrongReference, ConvertsToABaseAndComparesByIdentity) {
  int destroyed = 0;
  sp<Derived> derived = sp<Derived>::make(&destroyed);
  sp<Tracked> base = derived;
  EXPECT_TRUE(base == derived);
  EXPECT_EQ(derived->getStrongCount(), 2);
  sp<Tracked> taken(std::move(derived));
  // The move hands derived's reference to taken, so the count stays at 2 together with base.
  EXPECT_EQ(taken->getStrongCount(), 2);
  sp<Tracked> null;
  EXPECT_TRUE(null == nullptr);
  base.clear();
  taken.clear();
  EXPECT_EQ(destroyed, 1);
}

TEST(StrongReference, CountsAreExactUnderConcurrentCopies) {
  int destroyed = 0;
  sp<Tracked> shared = sp<Tracked>::make(&destroyed);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 20000; ++i) sp<Tracked> copy = shared;
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread's copies are undone at once, and the lambdas' captured copies are gone after the
  // joins, so only shared is left.
  EXPECT_EQ(shared->getStrongCount(), 1);
  shared.clear();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace ovix
