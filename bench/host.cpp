// Benchmark host on the Ovix side: registers N services ("svc.00000", ...) from one process and
// answers every transaction with the request's bytes, as ovix-stub does; like the D-Bus peer, it
// takes a count, so its command line stays the size of a real host's whatever N is. With
// --adder, also "bench.adder", whose stub is generated from bench.ovi, and "bench.caller", which
// calls back a client's object. With --pool PREFIX, also PREFIX"work", which takes calls at once
// and works (or keeps the call) for as long as each asks, and PREFIX"chain" and PREFIX"chain2", which pass a call on
// along a list of names; with --threads N, a pool of at most N threads.
//
//   ovix-bench-host --ready-fd FD N [--adder] [--pool PREFIX] [--threads N]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include <ovix/binder.h>
#include <ovix/call.h>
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

// Answers kept calls when their time comes, from a thread of its own.
class Timer {
 public:
  Timer() : thread_([this] { run(); }) {}
  ~Timer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    due_.notify_all();
    thread_.join();
  }

  void answerAt(std::chrono::steady_clock::time_point when, ovix::KeptCall call) {
    std::lock_guard lock(mutex_);
    calls_.emplace(when, std::move(call));
    due_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (calls_.empty()) {
        due_.wait(lock);
      } else if (calls_.begin()->first > std::chrono::steady_clock::now()) {
        due_.wait_until(lock, calls_.begin()->first);
      } else {
        ovix::KeptCall call = std::move(calls_.begin()->second);
        calls_.erase(calls_.begin());
        lock.unlock();
        ovix::discard(call.answer(ovix::kOk), "a caller that went has nobody to tell");
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable due_;
  std::multimap<std::chrono::steady_clock::time_point, ovix::KeptCall> calls_;
  bool stopping_ = false;
  std::thread thread_;
};

// Code 1 sleeps, code 2 works the CPU, for the request's int32 of microseconds; code 3 keeps the
// call and answers it that much later, holding no thread meanwhile.
class Work : public ovix::LocalBinder {
 public:
  Work() : LocalBinder(ovix::String16("bench.IWork")) {}

 protected:
  ovix::status_t onTransaction(uint32_t code, const ovix::Parcel& data, ovix::Parcel*,
                               uint32_t) override {
    const auto micros = std::chrono::microseconds(ovix::ParcelReader(data).readInt32());
    if (code == 3) {
      ovix::KeptCall call = ovix::CallContext::current().keep();
      if (!call) return ovix::kLimitExceeded;
      timer_.answerAt(std::chrono::steady_clock::now() + micros, std::move(call));
      return ovix::kOk;
    }
    if (code == 1) {
      std::this_thread::sleep_for(micros);
    } else {
      const auto start = cpuTime();
      while (cpuTime() - start < micros) {
      }
    }
    return ovix::kOk;
  }

 private:
  Timer timer_;

  static std::chrono::nanoseconds cpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }
};

// Passes the call on to the first of the names it is given, with the rest, and answers how many
// services the call went through. A name is looked up once.
class Chain : public ovix::LocalBinder {
 public:
  Chain() : LocalBinder(ovix::String16("bench.IChain")) {}

 protected:
  ovix::status_t onTransaction(uint32_t, const ovix::Parcel& data, ovix::Parcel* reply,
                               uint32_t) override {
    ovix::ParcelReader in(data);
    if (in.available() == 0) return reply->writeInt32(1);
    ovix::String16 next = in.readString16();
    ovix::Parcel rest;
    while (in.available() > 0) {
      if (ovix::status_t status = rest.writeString16(in.readString16()); status != ovix::kOk) {
        return status;
      }
    }
    const ovix::sp<ovix::IBinder> binder = find(next);
    if (!binder) return ovix::kNameNotFound;
    ovix::Parcel answer;
    if (ovix::status_t status = binder->sendTransaction(1, rest, &answer); status != ovix::kOk) {
      return status;
    }
    return reply->writeInt32(answer.readInt32() + 1);
  }

 private:
  ovix::sp<ovix::IBinder> find(const ovix::String16& name) {
    std::lock_guard lock(mutex_);
    ovix::sp<ovix::IBinder>& binder = found_[name];
    if (!binder) {
      if (!manager_) manager_ = ovix::ServiceManager::connect(ovix::serviceManagerPath());
      if (manager_) binder = manager_->lookupService(name);
    }
    return binder;
  }

  std::mutex mutex_;
  ovix::sp<ovix::ServiceManager> manager_;
  std::map<ovix::String16, ovix::sp<ovix::IBinder>> found_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[1], "--ready-fd") != 0) {
    std::fprintf(stderr,
                 "usage: ovix-bench-host --ready-fd FD N [--adder] [--pool PREFIX] [--threads N]\n");
    return 2;
  }
  const int readyFd = std::atoi(argv[2]);
  const int services = std::atoi(argv[3]);
  bool adder = false;
  const char* pool = nullptr;
  int threads = 0;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--adder") == 0) {
      adder = true;
    } else if (std::strcmp(argv[i], "--pool") == 0 && i + 1 < argc) {
      pool = argv[++i];
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "ovix-bench-host: unknown option '%s'\n", argv[i]);
      return 2;
    }
  }
  auto host = ovix::ServiceHost::connect(ovix::serviceManagerPath());
  if (!host) return 1;
  if (threads > 0) host->setMaxThreads(static_cast<size_t>(threads));
  if (pool) {
    const std::string prefix = pool;
    const ovix::sp<ovix::IBinder> work(new Work());
    host->takeCallsAtOnce(work);
    if (host->addService(ovix::String16((prefix + "work").c_str()), work) != ovix::kOk ||
        host->addService(ovix::String16((prefix + "chain").c_str()), ovix::sp<Chain>::make()) !=
            ovix::kOk ||
        host->addService(ovix::String16((prefix + "chain2").c_str()), ovix::sp<Chain>::make()) !=
            ovix::kOk) {
      return 1;
    }
  }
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
