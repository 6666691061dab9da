// Objects in interfaces: the code ovix-idl generates to pass and return them
// (object_types.ovi), in one process. (Across processes: ovixctl_objects_test.cpp.)
#include <gtest/gtest.h>

#include "object_types.h"

namespace e2e {
namespace {

using ovix::sp;
using ovix::status_t;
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
}

}  // namespace
}  // namespace e2e
