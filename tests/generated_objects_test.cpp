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

// A service that overrides nothing answers every method UNKNOWN_TRANSACTION, with or without a
// deadline; a proxy of no object sends nothing. Either way the results are left as they were.
TEST(GeneratedObjects, AStubOverridingNothingAnswersUnknownTransaction) {
  class Nothing : public IObjectsStub {};
  const IObjectsProxy nothing{sp<ovix::IBinder>(new Nothing())}, none;
  const struct {
    const IObjectsProxy& proxy;
    ovix::Deadline deadline;
    status_t status;
  } cases[] = {
      {nothing, {}, ovix::kUnknownTransaction},
      {nothing, ovix::Deadline::in(5000), ovix::kUnknownTransaction},
      {none, {}, ovix::kDeadObject},
      {none, ovix::Deadline::in(5000), ovix::kDeadObject},
  };
  for (const auto& c : cases) {
    IObjectsProxy ro = nothing;
    EXPECT_EQ(c.proxy.lose(&ro, c.deadline), c.status);
    EXPECT_EQ(ro, nothing);
    EXPECT_EQ(c.proxy.echo(nothing, none, &ro, nullptr, c.deadline), c.status);
  }
}

}  // namespace
}  // namespace e2e
