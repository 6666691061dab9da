/*
 * Tests LocalBinder's dispatch. The interface query answers with the name the binder was made
 * with, and other codes reach onTransaction with their flags. A binder called directly in its own
 * process returns a kept call's answer, gets kCallDropped when the kept call goes unanswered, and
 * gets the handler's own status when the call is one-way.
 */
#include <ovix/binder.h>
#include <ovix/call.h>

#include <thread>

#include <gtest/gtest.h>

namespace ovix {
namespace {

// Sums two int32 values under code 1. Any other code falls to the base class, which answers
// kUnknownTransaction. lastFlags records the flags of the most recent call.
class Adder : public LocalBinder {
 public:
  Adder() : LocalBinder(String16("test.IAdder")) {}

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                         uint32_t flags) override {
    lastFlags = flags;
    if (code != 1) return LocalBinder::onTransaction(code, data, reply, flags);
    ParcelReader in(data);
    return reply->writeInt32(in.readInt32() + in.readInt32());
  }

 public:
  uint32_t lastFlags = 0;
};

TEST(LocalBinder, AnswersTheInterfaceQueryWithItsName) {
  sp<Adder> adder = sp<Adder>::make();
  Parcel request;
  Parcel reply;
  ASSERT_EQ(adder->sendTransaction(kInterfaceQueryCode, request, &reply), kOk);
  EXPECT_EQ(reply.readString16(), String16("test.IAdder"));
  // Nothing is left after the name: the answer holds the string alone.
  EXPECT_EQ(reply.dataAvailable(), 0u);
}

TEST(LocalBinder, RoutesOtherCodesToItsHandler) {
  sp<Adder> adder = sp<Adder>::make();
  Parcel request;
  EXPECT_EQ(request.writeInt32(40), kOk);
  EXPECT_EQ(request.writeInt32(2), kOk);
  Parcel reply;
  ASSERT_EQ(adder->sendTransaction(1, request, &reply, 0x10), kOk);
  EXPECT_EQ(reply.readInt32(), 42);
  EXPECT_EQ(adder->lastFlags, 0x10u);
  EXPECT_EQ(adder->sendTransaction(2, request, &reply), kUnknownTransaction);
  EXPECT_EQ(adder->sendTransaction(kInterfaceQueryCode, request, nullptr), kOk);  // no reply wanted
}

// Called in its own process, a binder's kept call is waited for by its caller, whoever answers.
TEST(LocalBinder, KeptCallsCalledDirectlyAreWaitedFor) {
  struct Keeper : public LocalBinder {
    Keeper() : LocalBinder(String16("test.IKeeper")) {}
    status_t onTransaction(uint32_t code, const Parcel&, Parcel*, uint32_t) override {
      CallContext& context = CallContext::current();
      EXPECT_FALSE(context.caller());
      EXPECT_FALSE(context.cancelled());
      KeptCall call = context.keep();
      EXPECT_FALSE(context.keep());  // once
      if (code == 1) {
        std::thread([call = std::move(call)]() mutable {
          Parcel reply;
          EXPECT_EQ(reply.writeInt32(42), kOk);
          EXPECT_EQ(call.answer(kOk, std::move(reply)), kOk);
        }).detach();
      } else if (code == 3) {
        EXPECT_FALSE(call);  // one-way: nothing to answer
      }
      // For codes 1 and 2 this status is ignored, since the call was kept and its answer is
      // awaited instead. For the one-way code 3, keep returned nothing, so this is the status the
      // caller sees.
      return kBadValue;  // not sent: the kept call answers
    }
  };
  const sp<Keeper> keeper = sp<Keeper>::make();
  Parcel reply;
  ASSERT_EQ(keeper->sendTransaction(1, Parcel(), &reply), kOk);
  EXPECT_EQ(reply.readInt32(), 42);
  // Code 2 keeps the call and lets it go at the end of onTransaction, and the KeptCall destructor
  // answers kCallDropped.
  EXPECT_EQ(keeper->sendTransaction(2, Parcel(), &reply), kCallDropped);
  EXPECT_EQ(keeper->sendTransaction(3, Parcel(), nullptr, kFlagOneWay), kBadValue);
  // Outside a call there is nothing to keep.
  EXPECT_FALSE(CallContext::current().keep());
  EXPECT_STREQ(statusName(kCallDropped), "CALL_DROPPED");
}

}  // namespace
}  // namespace ovix
