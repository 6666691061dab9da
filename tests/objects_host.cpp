// A host for the tests of objects on connections, with an echo, "objects.echo", beside it. Its
// service "objects.test" keeps listeners,
// calls them back, hands out sessions and hands objects back:
//
//   1 subscribe(object) -> listeners       5 session() -> object, whose code 1 answers its number
//   2 notify(n) -> listeners told          6 echo(object) -> object
//   3 callBack(object, n) -> its answer    7 sessions() -> sessions alive
//   4 listeners() -> listeners             8 fails with PERMISSION_DENIED, a session in its reply
//
// A listener is called with code 1 and an int32, one-way (notify), or two-way inside the caller's
// own call (callBack); one whose owner dies is dropped.
//
//   ovix-test-objects-host --ready-fd FD
//   ovix-test-objects-host --subscribe     (a client: subscribes a listener, then waits to die)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include <ovix/binder.h>
#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "readiness.h"

namespace {

using ovix::kOk;
using ovix::Parcel;
using ovix::ParcelReader;
using ovix::sp;
using ovix::status_t;

std::atomic<int> gSessions{0};

class Session : public ovix::LocalBinder {
 public:
  explicit Session(int number) : LocalBinder(ovix::String16("test.ISession")), number_(number) {
    ++gSessions;
  }
  ~Session() override { --gSessions; }

 protected:
  status_t onTransaction(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
    return reply->writeInt32(number_);
  }

 private:
  const int number_;
};

class ObjectsService : public ovix::LocalBinder {
 public:
  ObjectsService() : LocalBinder(ovix::String16("test.IObjects")) {}

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    ParcelReader in(data);
    sp<ovix::IBinder> object;
    int32_t n = 0;
    switch (code) {
      case 1: {
        if (in.readStrongBinder(&object) != kOk || !object) return ovix::kBadValue;
        const status_t watched = object->watchDeath(sp<ovix::DeathRecipient>(new Dropper(this)));
        if (watched != kOk) return watched;
        listeners_.push_back(object);
        return reply->writeInt32(static_cast<int32_t>(listeners_.size()));
      }
      case 2: {
        if (in.readInt32(&n) != kOk) return ovix::kBadValue;
        int32_t told = 0;
        for (const auto& listener : listeners_) {
          Parcel change;
          if (change.writeInt32(n) != kOk) return ovix::kNoMemory;
          if (listener->sendTransaction(1, change, nullptr, ovix::kFlagOneWay) == kOk) ++told;
        }
        return reply->writeInt32(told);
      }
      case 3: {
        if (in.readStrongBinder(&object) != kOk || !object || in.readInt32(&n) != kOk) {
          return ovix::kBadValue;
        }
        Parcel request;
        Parcel answer;
        if (request.writeInt32(n) != kOk) return ovix::kNoMemory;
        const status_t status = object->sendTransactionWithin(2, request, &answer, 0, 2000);
        if (status != kOk) return status;
        return reply->writeInt32(answer.readInt32());
      }
      case 4:
        return reply->writeInt32(static_cast<int32_t>(listeners_.size()));
      case 5:
        return reply->writeStrongBinder(sp<ovix::IBinder>(new Session(++made_)));
      case 6:
        if (in.readStrongBinder(&object) != kOk) return ovix::kBadValue;
        return reply->writeStrongBinder(object);
      case 7:
        return reply->writeInt32(gSessions.load());
      case 8: {  // a failure whose reply holds an object all the same
        const status_t written = reply->writeStrongBinder(sp<ovix::IBinder>(new Session(0)));
        return written == kOk ? ovix::kPermissionDenied : written;
      }
      default:
        return ovix::kUnknownTransaction;
    }
  }

 private:
  class Dropper : public ovix::DeathRecipient {
   public:
    explicit Dropper(ObjectsService* service) : service_(service) {}
    void objectDied(const sp<ovix::IBinder>& who) override { std::erase(service_->listeners_, who); }

   private:
    ObjectsService* service_;
  };

  std::vector<sp<ovix::IBinder>> listeners_;
  int made_ = 0;
};

// "objects.echo": answers with the request's bytes, so that tests see the host serve others.
class Echo : public ovix::LocalBinder {
 public:
  Echo() : LocalBinder(ovix::String16("test.IEcho")) {}

 protected:
  status_t onTransaction(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
    return reply->copyFrom(data);
  }
};

class Listener : public ovix::LocalBinder {
 public:
  Listener() : LocalBinder(ovix::String16("test.IListener")) {}
};

int subscribeAndWait() {
  sp<ovix::IBinder> service;
  const sp<ovix::ServiceManager> manager = ovix::defaultServiceManager();
  if (!manager || manager->waitForService(ovix::String16("objects.test"), 5000, &service) != kOk) {
    return 1;
  }
  Parcel request;
  Parcel reply;
  if (request.writeStrongBinder(sp<ovix::IBinder>(new Listener())) != kOk ||
      service->sendTransaction(1, request, &reply) != kOk) {
    return 1;
  }
  std::puts("subscribed");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--subscribe") == 0) return subscribeAndWait();
  if (argc != 3 || std::strcmp(argv[1], "--ready-fd") != 0) {
    std::fputs("Usage: ovix-test-objects-host --ready-fd FD | --subscribe\n", stderr);
    return 2;
  }
  const int readyFd = std::atoi(argv[2]);
  auto host = ovix::ServiceHost::connect(ovix::serviceManagerPath());
  if (!host || host->addService(ovix::String16("objects.test"), sp<ObjectsService>::make()) != kOk ||
      host->addService(ovix::String16("objects.echo"), sp<Echo>::make()) != kOk) {
    std::fputs("ovix-test-objects-host: cannot register objects.test\n", stderr);
    return 1;
  }
  ovix::common::reportReady(readyFd);
  host->setReconnect(false);  // a fixture: it ends with its manager
  return host->run() == ovix::kDeadObject ? 0 : 1;
}
