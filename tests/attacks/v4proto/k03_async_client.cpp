// Root's client for k03: calls told later (sendTransactionAsync) to a host, counting how each
// completion is told, while its listener object serves root's own demo.counter and another thread
// makes ordinary calls to it.
//
//   k03_async_client SOCKET NAME N DEADLINE_MS WAIT_MS [SIZE]
//
// Hands a listener to demo.counter (listen), then starts N calls (code 1, SIZE bytes, the call's
// number first; DEADLINE_MS 0: none) to NAME from one thread, and meanwhile calls demo.counter get()
// every 100 ms with a limit of 2 s. Waits until every completion is told or WAIT_MS have passed,
// then 300 ms more for completions told twice. Prints "notice TOTAL MONO_MS" for every notice of
// the counter (CLOCK_MONOTONIC), then one line "result k=v ..." ("never": calls started and never
// told). A start (sendTransactionAsync) still running at WAIT_MS prints "HUNG" and the result, and
// exits 2.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <ovix/binder.h>
#include <ovix/call.h>
#include <ovix/service_manager.h>

using Clock = std::chrono::steady_clock;

namespace {

double monoMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

class Listener : public ovix::LocalBinder {
 public:
  Listener() : LocalBinder(ovix::String16("ovix.demo.ICounterListener")) {}

 protected:
  ovix::status_t onTransaction(uint32_t code, const ovix::Parcel& data, ovix::Parcel*,
                               uint32_t) override {
    ovix::ParcelReader in(data);
    ovix::String16 token;
    int32_t total = -1;
    if (code == 1 && in.readInterfaceToken(&token) == ovix::kOk && in.readInt32(&total) == ovix::kOk) {
      std::printf("notice %d %.3f\n", total, monoMs());
      std::fflush(stdout);
    }
    return ovix::kOk;
  }
};

struct Told {
  std::atomic<int> times{0};
  std::atomic<int> status{0};
  double ms = 0;  // after its start
  bool wrong = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: k03_async_client SOCKET NAME N DEADLINE_MS WAIT_MS [SIZE]\n");
    return 64;
  }
  const int n = std::atoi(argv[3]), deadlineMs = std::atoi(argv[4]), waitMs = std::atoi(argv[5]);
  const int size = argc > 6 ? std::atoi(argv[6]) : 8;
  ovix::sp<ovix::ServiceManager> sm = ovix::ServiceManager::connect(argv[1], nullptr, nullptr, 5000);
  ovix::sp<ovix::IBinder> counter, evil;
  if (!sm || sm->lookupService(ovix::String16("demo.counter"), &counter) != ovix::kOk ||
      sm->lookupService(ovix::String16(argv[2]), &evil) != ovix::kOk) {
    std::printf("result lookup=failed\n");
    return 3;
  }
  const ovix::String16 iface("ovix.demo.ICounter");
  ovix::sp<ovix::IBinder> listener(new Listener());
  {
    ovix::Parcel in, out;
    ovix::discard(in.writeInterfaceToken(iface), "small");
    ovix::discard(in.writeStrongBinder(listener), "small");
    const ovix::status_t st = counter->sendTransactionWithin(4, in, &out, 0, 5000);
    if (st != ovix::kOk) {
      std::printf("result listen=%s\n", ovix::statusName(st));
      return 3;
    }
  }
  const auto t0 = Clock::now();
  std::atomic<bool> stop{false};
  std::atomic<int> getFails{0}, gets{0};
  std::atomic<int64_t> getWorstUs{0};
  std::thread getter([&] {
    while (!stop) {
      ovix::Parcel in, out;
      ovix::discard(in.writeInterfaceToken(iface), "small");
      const auto t = Clock::now();
      const ovix::status_t st = counter->sendTransactionWithin(2, in, &out, 0, 2000);
      const auto us = static_cast<int64_t>(msSince(t) * 1000);
      if (us > getWorstUs) getWorstUs = us;
      ++gets;
      if (st != ovix::kOk) ++getFails;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<Told> told(n);
  std::vector<Clock::time_point> startedAt(n);
  std::mutex mutex;
  std::atomic<int> toldCalls{0}, starting{-1}, started{0};
  std::atomic<int64_t> startingSinceUs{0};
  double slowestStart = 0;
  const auto report = [&](const char* how) {
    std::map<std::string, int> statuses;
    int twice = 0, never = 0, wrong = 0;
    double lateWorst = 0, last = 0;
    {
      std::lock_guard lock(mutex);
      for (int i = 0; i < started.load(); ++i) {
        const int times = told[i].times.load();
        if (times == 0) {
          ++never;
          continue;
        }
        if (times > 1) ++twice;
        ++statuses[ovix::statusName(told[i].status.load())];
        if (told[i].wrong) ++wrong;
        if (told[i].ms > last) last = told[i].ms;
        if (told[i].status == ovix::kTimedOut && deadlineMs > 0 && told[i].ms - deadlineMs > lateWorst)
          lateWorst = told[i].ms - deadlineMs;
      }
    }
    std::string s;
    for (const auto& [k, v] : statuses) s += " " + k + "=" + std::to_string(v);
    std::printf("result%s started=%d twice=%d never=%d wrong=%d slowest_start_ms=%.1f last_told_ms=%.1f "
                "timeout_late_worst_ms=%.1f get_worst_ms=%.1f get_fails=%d gets=%d %s\n",
                s.c_str(), started.load(), twice, never, wrong, slowestStart, last, lateWorst,
                getWorstUs.load() / 1000.0, getFails.load(), gets.load(), how);
    std::fflush(stdout);
  };
  std::thread watchdog([&] {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int i = starting.load();
      if (i >= 0 && msSince(t0) > waitMs) {
        std::printf("HUNG sendTransactionAsync of call %d still running after %.0f ms\n", i,
                    (static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             Clock::now().time_since_epoch()).count()) -
                     startingSinceUs.load()) / 1000.0);
        report("hung=1");
        _exit(2);
      }
    }
  });
  for (int i = 0; i < n; ++i) {
    ovix::Parcel data;
    ovix::discard(data.writeInt32(i), "small");
    for (int b = 4; b + 4 <= size; b += 4) ovix::discard(data.writeInt32(b), "small");
    const ovix::Deadline dl = ovix::Deadline::in(deadlineMs);
    startedAt[i] = Clock::now();
    startingSinceUs = std::chrono::duration_cast<std::chrono::microseconds>(
                          startedAt[i].time_since_epoch()).count();
    starting = i;
    ovix::sendTransactionAsync(
        evil, 1, data,
        [&, i](ovix::status_t st, ovix::Parcel& reply) {
          std::lock_guard lock(mutex);
          if (told[i].times.fetch_add(1) == 0) {
            told[i].status = st;
            told[i].ms = msSince(startedAt[i]);
            ovix::ParcelReader in(reply);
            int32_t echoed = -1;
            if (st == ovix::kOk && (in.readInt32(&echoed) != ovix::kOk || echoed != i))
              told[i].wrong = true;
            ++toldCalls;
          }
        },
        dl);
    starting = -1;
    ++started;
    const double took = msSince(startedAt[i]);
    if (took > slowestStart) slowestStart = took;
  }
  while (toldCalls.load() < n && msSince(t0) < waitMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  getter.join();
  watchdog.join();
  report("hung=0");
  _exit(0);
}
