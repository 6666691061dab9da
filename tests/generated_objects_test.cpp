// Objects in interfaces: the code ovix-idl generates to pass and return them
// (object_types.ovi), in one process. (Across processes: ovixctl_objects_test.cpp.)
#include <set>

#include <gtest/gtest.h>

#include "object_types.h"

namespace e2e {
namespace {

using ovix::Parcel;
using ovix::sp;
using ovix::status_t;
using ovix::String16;
using ovix::test::IObjectsProxy;
using ovix::test::IObjectsStub;

class Objects : public IObjectsStub {
 public:
  status_t echo(const IObjectsProxy& o, const IObjectsProxy& maybe, IObjectsProxy* ro,
                IObjectsProxy* rmaybe) override {
    ++calls;
    *ro = o, *rmaybe = maybe;
    return ovix::kOk;
  }
  status_t lose(IObjectsProxy*) override {
    ++calls;
    return ovix::kOk;
  }
  int calls = 0;
};

// An object must be there unless its type says it may be absent: a proxy sends nothing without
// it, a stub calls nothing without it, and a service that gives none is refused its reply.
TEST(GeneratedObjects, TravelAsProxiesAndAreNeverNullWhereTheyMustBeThere) {
  const sp<Objects> service(new Objects());
  const IObjectsProxy self{sp<ovix::IBinder>(service)}, none;
  const struct {
    const char* what;
    const IObjectsProxy& o;
    const IObjectsProxy& maybe;
    status_t status;
    int calls;
  } cases[] = {
      {"both there", self, self, ovix::kOk, 1},
      {"the one that may be absent absent", self, none, ovix::kOk, 1},
      {"the one that must be there absent", none, self, ovix::kBadValue, 0},
  };
  for (const auto& c : cases) {
    service->calls = 0;
    IObjectsProxy ro, rmaybe{sp<ovix::IBinder>(new Objects())};
    EXPECT_EQ(self.echo(c.o, c.maybe, &ro, &rmaybe), c.status) << c.what;
    EXPECT_EQ(service->calls, c.calls) << c.what;
    if (c.status != ovix::kOk) continue;
    // In one process an object comes back as itself.
    EXPECT_EQ(ro, c.o) << c.what;
    EXPECT_EQ(rmaybe, c.maybe) << c.what;
  }
  IObjectsProxy lost{sp<ovix::IBinder>(service)};
  EXPECT_EQ(self.lose(&lost), ovix::kBadValue);
  EXPECT_EQ(lost, self);  // results are left as they were

  // A request whose object is the null reference, or an entry the parcel carries no object for,
  // is refused before the method is called.
  const auto request = [](int32_t kind) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeInterfaceToken(String16(IObjectsStub::kInterfaceName)), ovix::kOk);
    for (const int32_t word : {kind, 0, ovix::kNullBinderKind, 0}) {
      EXPECT_EQ(parcel.writeInt32(word), ovix::kOk);
    }
    return parcel;
  };
  service->calls = 0;
  for (const int32_t kind : {ovix::kNullBinderKind, ovix::kSenderObjectKind}) {
    Parcel reply;
    EXPECT_EQ(service->sendTransaction(1, request(kind), &reply), ovix::kBadValue) << kind;
  }
  EXPECT_EQ(service->calls, 0);

  // Proxies of one object are one in a set; those of others order apart.
  const std::set<IObjectsProxy> set = {self, IObjectsProxy(sp<ovix::IBinder>(service)), none};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(self, none);
}

}  // namespace
}  // namespace e2e
