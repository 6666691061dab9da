// A host's pool of threads: a fast call while slow ones run (or are kept) on another object, calls
// answered later in flight at once from one thread, slow calls of
// several clients at once against a host of one thread, and a chain of nested calls across two
// hosts against as many plain calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ovix/binder.h>
#include <ovix/call.h>
#include <ovix/service_manager.h>

#include "fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

ovix::Parcel micros(int32_t count) {
  ovix::Parcel parcel;
  if (parcel.writeInt32(count) != ovix::kOk) parcel.clear();
  return parcel;
}

// A 16 B call to svc.00000 while `range(0)` threads keep calls of `code` (1: sleeps on a thread
// of the host; 3: kept, and answered later, holding none) of 200 ms each in flight on another
// object of the same host: the median and 99th percentile of the fast call, in us.
void fastCallBeside(benchmark::State& state, uint32_t code) {
  bench::BenchPlatform platform(1, false, {"--pool", "p."});
  auto manager = ovix::ServiceManager::connect(platform.socket());
  const ovix::sp<ovix::IBinder> fast = manager->lookupService(ovix::String16("svc.00000"));
  const ovix::sp<ovix::IBinder> work = manager->lookupService(ovix::String16("p.work"));
  std::atomic<bool> stopping = false;
  std::atomic<int> started = 0;
  std::vector<std::thread> sleepers;
  for (int64_t i = 0; i < state.range(0); ++i) {
    sleepers.emplace_back([&] {
      const ovix::Parcel request = micros(200000);
      ovix::Parcel reply;
      ++started;
      while (!stopping && work->sendTransaction(code, request, &reply) == ovix::kOk) {
      }
    });
  }
  while (started < state.range(0)) std::this_thread::yield();
  std::vector<double> took;
  ovix::Parcel request, reply;
  if (request.writeInt32(7) != ovix::kOk || request.writeInt32(7) != ovix::kOk ||
      request.writeInt32(7) != ovix::kOk || request.writeInt32(7) != ovix::kOk) {
    state.SkipWithError("no memory");
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    if (fast->sendTransaction(1, request, &reply) != ovix::kOk) {
      state.SkipWithError("the call failed");
      break;
    }
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  stopping = true;
  for (std::thread& sleeper : sleepers) sleeper.join();
  if (took.empty()) return;
  std::sort(took.begin(), took.end());
  state.counters["p50_us"] = took[took.size() / 2];
  state.counters["p99_us"] = took[took.size() * 99 / 100];
}
void BM_FastCallBesideSleepingCalls(benchmark::State& state) {
  fastCallBeside(state, 1);
}
BENCHMARK(BM_FastCallBesideSleepingCalls)->Arg(0)->Arg(4)->UseRealTime();
void BM_FastCallBesideKeptCalls(benchmark::State& state) {
  fastCallBeside(state, 3);
}
BENCHMARK(BM_FastCallBesideKeptCalls)->Arg(4)->UseRealTime();

// 100 calls of one thread, each kept by the host and answered 10 ms later: one after the other
// (range(0) 0), or all in flight at once, told later (1). Time per 100.
void BM_HundredCallsAnsweredLater(benchmark::State& state) {
  bench::BenchPlatform platform(1, false, {"--pool", "p."});
  const ovix::sp<ovix::IBinder> work = ovix::ServiceManager::connect(platform.socket())
                                           ->lookupService(ovix::String16("p.work"));
  const ovix::Parcel request = micros(10000);
  constexpr int kCalls = 100;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      ovix::Parcel reply;
      for (int i = 0; i < kCalls; ++i) {
        if (work->sendTransaction(3, request, &reply) != ovix::kOk) state.SkipWithError("failed");
      }
      continue;
    }
    std::mutex mutex;
    std::condition_variable told;
    int left = kCalls;
    bool failed = false;
    for (int i = 0; i < kCalls; ++i) {
      ovix::sendTransactionAsync(work, 3, request, [&](ovix::status_t status, ovix::Parcel&) {
        std::lock_guard lock(mutex);
        failed |= status != ovix::kOk;
        if (--left == 0) told.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    told.wait(lock, [&] { return left == 0; });
    if (failed) state.SkipWithError("a call failed");
  }
}
BENCHMARK(BM_HundredCallsAnsweredLater)->Arg(0)->Iterations(3)->UseRealTime();
BENCHMARK(BM_HundredCallsAnsweredLater)->Arg(1)->Iterations(30)->UseRealTime();

// Four threads of a client calling one object that takes calls at once, each call sleeping 10 ms
// (range(0) 1) or working the CPU for 1 ms (2), on a host of one thread (range(1) 1) or of a pool
// (0): the calls answered each second.
void BM_SlowCallsOfFourClients(benchmark::State& state) {
  static std::unique_ptr<bench::BenchPlatform> platform;
  static ovix::sp<ovix::IBinder> work;
  if (state.thread_index() == 0) {
    std::vector<std::string> options = {"--pool", "p."};
    if (state.range(1) > 0) options.insert(options.end(), {"--threads", "1"});
    platform = std::make_unique<bench::BenchPlatform>(1, false, options);
    work = ovix::ServiceManager::connect(platform->socket())
               ->lookupService(ovix::String16("p.work"));
  }
  const uint32_t code = static_cast<uint32_t>(state.range(0));
  const ovix::Parcel request = micros(code == 1 ? 10000 : 1000);
  ovix::Parcel reply;
  for (auto _ : state) {
    if (work->sendTransaction(code, request, &reply) != ovix::kOk) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    work.clear();
    platform.reset();
  }
}
BENCHMARK(BM_SlowCallsOfFourClients)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Threads(4)
    ->MinTime(0.5)
    ->UseRealTime();

ovix::Parcel names(const std::vector<const char*>& list) {
  ovix::Parcel parcel;
  for (const char* name : list) {
    if (parcel.writeString16(ovix::String16(name)) != ovix::kOk) parcel.clear();
  }
  return parcel;
}

// A call to host a whose method calls host b, whose method calls another object of a; and, to
// weigh it against, three plain calls to a.
void BM_ChainAcrossTwoHosts(benchmark::State& state) {
  bench::BenchPlatform platform(1, false, {"--pool", "a."});
  platform.startHost({"--pool", "b."});
  auto manager = ovix::ServiceManager::connect(platform.socket());
  const ovix::sp<ovix::IBinder> chain = manager->lookupService(ovix::String16("a.chain"));
  const ovix::Parcel request = names({"b.chain", "a.chain2"});
  ovix::Parcel reply;
  for (auto _ : state) {
    if (chain->sendTransaction(1, request, &reply) != ovix::kOk || reply.readInt32() != 3) {
      state.SkipWithError("the chain failed");
      break;
    }
  }
}
BENCHMARK(BM_ChainAcrossTwoHosts)->UseRealTime();

void BM_ThreePlainCalls(benchmark::State& state) {
  bench::BenchPlatform platform(1, false, {"--pool", "a."});
  platform.startHost({"--pool", "b."});
  auto manager = ovix::ServiceManager::connect(platform.socket());
  const ovix::sp<ovix::IBinder> chain = manager->lookupService(ovix::String16("a.chain"));
  const ovix::Parcel none;
  ovix::Parcel reply;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      if (chain->sendTransaction(1, none, &reply) != ovix::kOk || reply.readInt32() != 1) {
        state.SkipWithError("the calls failed");
        break;
      }
    }
  }
}
BENCHMARK(BM_ThreePlainCalls)->UseRealTime();

}  // namespace
