// A host for the tests of the pool of serving threads, its services named after a prefix so that
// several may run beside each other (a., b., c.):
//
//   PREFIXgate1..4 one call at a time each. 1 wait(): waits until released; 2 echo(n) -> n;
//                  3 most() -> the most calls it has had at once
//   PREFIXwide     takes calls at once; as a gate
//   PREFIXcontrol  1 release(): lets every waiting call go, and every later one; 2 await(n):
//                  returns once n calls wait (TIMED_OUT after 10 s)
//   PREFIXorder    one call at a time. 1 note(n): appends n; 2 notes() -> the count and every n
//                  in the order noted; 3 gatedNote(n): waits until released, then appends n
//   PREFIXchain, PREFIXchain2  one call at a time. 1 pass(names...): calls the first name's code
//                  1 with the rest, and answers its answer plus one; with no name, answers 1
//
//   ovix-test-pool-host --ready-fd FD [--threads N] PREFIX
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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
using ovix::String16;

// What the waiting calls wait on, and how many wait.
struct Gate {
  void wait() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --waiting;
  }

  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;
};

class Waits : public ovix::LocalBinder {
 public:
  Waits(Gate& gate, const char* interface) : LocalBinder(String16(interface)), gate_(gate) {}

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code == 2) return reply->writeInt32(ParcelReader(data).readInt32());
    if (code == 3) return reply->writeInt32(most_);
    const int inside = ++inside_;
    for (int most = most_; inside > most && !most_.compare_exchange_weak(most, inside);) {
    }
    gate_.wait();
    --inside_;
    return kOk;
  }

 private:
  Gate& gate_;
  std::atomic<int> inside_ = 0;
  std::atomic<int> most_ = 0;
};

class Control : public ovix::LocalBinder {
 public:
  explicit Control(Gate& gate) : LocalBinder(String16("test.IControl")), gate_(gate) {}

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel*, uint32_t) override {
    std::unique_lock lock(gate_.mutex);
    if (code == 1) {
      gate_.open = true;
      gate_.changed.notify_all();
      return kOk;
    }
    const int wanted = ParcelReader(data).readInt32();
    return gate_.changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return gate_.waiting >= wanted; })
               ? kOk
               : ovix::kTimedOut;
  }

 private:
  Gate& gate_;
};

// Its state is its own: it takes one call at a time, so nothing guards it.
class Order : public ovix::LocalBinder {
 public:
  explicit Order(Gate& gate) : LocalBinder(String16("test.IOrder")), gate_(gate) {}

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code == 3) gate_.wait();
    if (code == 1 || code == 3) {
      noted_.push_back(ParcelReader(data).readInt32());
      return kOk;
    }
    status_t status = reply->writeInt32(static_cast<int32_t>(noted_.size()));
    for (int32_t n : noted_) {
      if (status == kOk) status = reply->writeInt32(n);
    }
    return status;
  }

 private:
  Gate& gate_;
  std::vector<int32_t> noted_;
};

class Chain : public ovix::LocalBinder {
 public:
  Chain() : LocalBinder(String16("test.IChain")) {}

 protected:
  status_t onTransaction(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
    ParcelReader in(data);
    std::vector<String16> names;
    for (String16 name; in.available() > 0;) {
      if (in.readString16(&name) != kOk) return ovix::kBadValue;
      names.push_back(name);
    }
    if (names.empty()) return reply->writeInt32(1);
    sp<ovix::IBinder> next;
    const sp<ovix::ServiceManager> manager = ovix::defaultServiceManager();
    if (!manager || manager->lookupService(names[0], &next) != kOk) return ovix::kNameNotFound;
    Parcel request;
    for (size_t i = 1; i < names.size(); ++i) {
      if (request.writeString16(names[i]) != kOk) return ovix::kNoMemory;
    }
    Parcel answer;
    const status_t status = next->sendTransactionWithin(1, request, &answer, 0, 5000);
    if (status != kOk) return status;
    return reply->writeInt32(answer.readInt32() + 1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int readyFd = -1;
  size_t threads = 0;
  std::string prefix;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--ready-fd") && i + 1 < argc) {
      readyFd = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
      threads = static_cast<size_t>(std::atoi(argv[++i]));
    } else {
      prefix = argv[i];
    }
  }
  status_t status = kOk;
  std::unique_ptr<ovix::ServiceHost> host =
      ovix::ServiceHost::connect(ovix::serviceManagerPath(), &status);
  if (!host) return 1;
  if (threads > 0) host->setMaxThreads(threads);
  Gate gate;
  const sp<ovix::IBinder> wide(new Waits(gate, "test.IWide"));
  host->takeCallsAtOnce(wide);
  const std::pair<const char*, sp<ovix::IBinder>> services[] = {
      {"gate1", sp<ovix::IBinder>(new Waits(gate, "test.IGate"))},
      {"gate2", sp<ovix::IBinder>(new Waits(gate, "test.IGate"))},
      {"gate3", sp<ovix::IBinder>(new Waits(gate, "test.IGate"))},
      {"gate4", sp<ovix::IBinder>(new Waits(gate, "test.IGate"))},
      {"wide", wide},
      {"control", sp<ovix::IBinder>(new Control(gate))},
      {"order", sp<ovix::IBinder>(new Order(gate))},
      {"chain", sp<ovix::IBinder>(new Chain())},
      {"chain2", sp<ovix::IBinder>(new Chain())},
  };
  for (const auto& [name, binder] : services) {
    if (host->addService(String16((prefix + name).c_str()), binder) != kOk) return 1;
  }
  ovix::common::reportReady(readyFd);
  return host->run() == kOk ? 0 : 1;
}
