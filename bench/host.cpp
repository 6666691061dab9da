// Benchmark host on the Ovix side: registers N services ("svc.00000", ...) from one process and
// answers every transaction with the request's bytes, as ovix-stub does; like the D-Bus peer, it
// takes a count, so its command line stays the size of a real host's whatever N is. With
// --adder, also "bench.adder", whose stub is generated from bench.ovi, and "bench.caller", which
// calls back a client's object.
//
//   ovix-bench-host --ready-fd FD N [--adder]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <ovix/binder.h>
#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "bench.h"

namespace {

class Echo : public ovix::LocalBinder {
 public:
  Echo() : LocalBinder(ovix::String16("bench.IService")) {}

 protected:
  ovix::status_t onTransaction(uint32_t, const ovix::Parcel& data, ovix::Parcel* reply,
                               uint32_t) override {
    return reply->copyFrom(data);
  }
};

class Adder : public bench::IAdderStub {
 public:
  ovix::status_t add(int32_t a, int32_t b, int32_t* sum) override {
    *sum = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    return ovix::kOk;
  }
};

// Calls back the listener it is given: code 1 keeps it, code 2 makes as many one-way calls to it
// as the request's int32 says, code 3 calls it two-way from inside the caller's call.
class Caller : public ovix::LocalBinder {
 public:
  Caller() : LocalBinder(ovix::String16("bench.ICaller")) {}

 protected:
  ovix::status_t onTransaction(uint32_t code, const ovix::Parcel& data, ovix::Parcel* reply,
                               uint32_t) override {
    ovix::ParcelReader in(data);
    const ovix::Parcel empty;
    switch (code) {
      case 1:
        return in.readStrongBinder(&listener_);
      case 2: {
        const int32_t count = in.readInt32();
        for (int32_t i = 0; i < count && listener_; ++i) {
          const ovix::status_t status =
              listener_->sendTransaction(1, empty, nullptr, ovix::kFlagOneWay);
          if (status != ovix::kOk) return status;
        }
        return ovix::kOk;
      }
      case 3: {
        if (!listener_) return ovix::kDeadObject;
        return listener_->sendTransaction(2, empty, reply);
      }
      default:
        return ovix::kUnknownTransaction;
    }
  }

 private:
  ovix::sp<ovix::IBinder> listener_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool adder = argc == 5 && std::strcmp(argv[4], "--adder") == 0;
  if ((argc != 4 && !adder) || std::strcmp(argv[1], "--ready-fd") != 0) {
    std::fprintf(stderr, "usage: ovix-bench-host --ready-fd FD N [--adder]\n");
    return 2;
  }
  const int readyFd = std::atoi(argv[2]);
  const int services = std::atoi(argv[3]);
  auto host = ovix::ServiceHost::connect(ovix::serviceManagerPath());
  if (!host) return 1;
  const ovix::sp<ovix::IBinder> echo(new Echo());
  for (int i = 0; i < services; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "svc.%05d", i);
    if (host->addService(ovix::String16(name), echo) != ovix::kOk) return 1;
  }
  if (adder &&
      (host->addService(ovix::String16("bench.adder"), ovix::sp<Adder>::make()) != ovix::kOk ||
       host->addService(ovix::String16("bench.caller"), ovix::sp<Caller>::make()) != ovix::kOk)) {
    return 1;
  }
  [[maybe_unused]] ssize_t n = ::write(readyFd, "ready\n", 6);
  ::close(readyFd);
  host->setReconnect(false);  // a fixture: it ends with its manager
  return host->run() == ovix::kDeadObject ? 0 : 1;
}
