#include <ovix/binder.h>

#include <gtest/gtest.h>

namespace ovix {
namespace {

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

}  // namespace
}  // namespace ovix
