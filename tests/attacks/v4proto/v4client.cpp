// A multi-threaded client of the library (root's, in the attacks): threads calling one service at
// once on one host connection, each with its own time limit, checking that every reply is its own.
//
//   v4client SOCKET NAME [--code C] [--watchdog MS] [--gap MS] [--sm-timeout MS]
//            [--lookups K] [--watch T]... THREAD...
//
// THREAD is LIMIT:CALLS[:START[:SIZE[:ONEWAY]]] : a thread making CALLS calls, each with a limit of
// LIMIT ms (0: none), starting START ms after the others, each request SIZE bytes (at least 8: the
// thread and call numbers first), one-way when ONEWAY is 1. A host that echoes answers the request
// back, so a reply that is not the call's own is counted "wrong". Prints one line per thread:
// statuses, wrong replies, the longest call, and how long past its limit it ran. Then, with
// --lookups K, looks NAME up K more times on the same manager connection (made with
// --sm-timeout MS as its limit, default none) and prints how long each took. If a thread is still
// in a call, or the main thread in a lookup, WATCHDOG ms after it began (default 20,000), prints
// "HUNG ..." and exits 2 at once; else exits 0. With --watch T (repeatable) only thread T (and the
// lookups) are watched: a thread without a limit may wait as long as it likes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <ovix/binder.h>
#include <ovix/service_manager.h>

using Clock = std::chrono::steady_clock;

namespace {

struct Plan {
  int limit = 0, calls = 1, start = 0, size = 8, oneWay = 0;
};

struct Result {
  std::map<std::string, int> statuses;
  int wrong = 0;
  double worstMs = 0, worstOverMs = 0;
  std::atomic<int64_t> inCallSinceNs{0};  // 0: not in a call
  std::atomic<int> callNo{0};
  std::atomic<bool> done{false};  // its calls are over
};

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: v4client SOCKET NAME [--code C] [--watchdog MS] THREAD...\n");
    return 64;
  }
  const std::string path = argv[1];
  const ovix::String16 name(argv[2]);
  uint32_t code = 1;
  int watchdogMs = 20000, gapMs = 0, smTimeoutMs = 0, lookups = 0;
  std::vector<Plan> plans;
  std::set<size_t> watched;
  for (int i = 3; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--code") && i + 1 < argc) {
      code = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (!std::strcmp(argv[i], "--watchdog") && i + 1 < argc) {
      watchdogMs = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--sm-timeout") && i + 1 < argc) {
      smTimeoutMs = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--watch") && i + 1 < argc) {
      watched.insert(static_cast<size_t>(std::atoi(argv[++i])));
    } else if (!std::strcmp(argv[i], "--lookups") && i + 1 < argc) {
      lookups = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--gap") && i + 1 < argc) {
      gapMs = std::atoi(argv[++i]);  // pause between one thread's calls
    } else {
      Plan s;
      std::sscanf(argv[i], "%d:%d:%d:%d:%d", &s.limit, &s.calls, &s.start, &s.size, &s.oneWay);
      if (s.size < 8) s.size = 8;
      plans.push_back(s);
    }
  }
  ovix::status_t status = ovix::kOk;
  std::string detail;
  ovix::sp<ovix::ServiceManager> sm =
      ovix::ServiceManager::connect(path, &status, &detail, smTimeoutMs);
  if (!sm) {
    std::printf("no manager: %s\n", detail.c_str());
    return 3;
  }
  ovix::sp<ovix::IBinder> binder;
  if ((status = sm->lookupService(name, &binder)) != ovix::kOk) {
    std::printf("lookup: %s\n", ovix::statusName(status));
    return 3;
  }
  std::vector<Result> results(plans.size() + 1);  // the last: the main thread's lookups
  std::atomic<int> running{static_cast<int>(plans.size())};
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  for (size_t t = 0; t < plans.size(); ++t) {
    threads.emplace_back([&, t] {
      const Plan s = plans[t];
      Result& r = results[t];
      std::this_thread::sleep_for(std::chrono::milliseconds(s.start));
      for (int k = 0; k < s.calls; ++k) {
        ovix::Parcel data, reply;
        ovix::discard(data.writeInt32(static_cast<int32_t>(t)), "a small parcel");
        ovix::discard(data.writeInt32(k), "a small parcel");
        for (int b = 8; b + 4 <= s.size; b += 4)
          ovix::discard(data.writeInt32(b), "a small parcel");
        const auto t0 = Clock::now();
        r.callNo = k;
        r.inCallSinceNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
        const ovix::status_t st = binder->sendTransactionWithin(
            code, data, &reply, s.oneWay ? ovix::kFlagOneWay : 0, s.limit);
        r.inCallSinceNs = 0;
        const double ms = msSince(t0);
        r.statuses[ovix::statusName(st)]++;
        if (ms > r.worstMs) r.worstMs = ms;
        if (s.limit > 0 && ms - s.limit > r.worstOverMs) r.worstOverMs = ms - s.limit;
        if (st == ovix::kOk && !s.oneWay &&
            (reply.dataSize() != data.dataSize() ||
             std::memcmp(reply.data(), data.data(), data.dataSize()) != 0)) {
          r.wrong++;
        }
        if (gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
      }
      r.done = true;
      --running;
    });
  }
  std::thread lookupsThread([&] {
    Result& r = results[plans.size()];
    while (running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int k = 0; k < lookups; ++k) {
      const auto t0 = Clock::now();
      r.callNo = k;
      r.inCallSinceNs =
          std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
      ovix::sp<ovix::IBinder> again;
      const ovix::status_t st = sm->lookupService(name, &again);
      r.inCallSinceNs = 0;
      const double ms = msSince(t0);
      std::printf("lookup %d: %s in %.1f ms\n", k, ovix::statusName(st), ms);
      std::fflush(stdout);
    }
    r.callNo = -1;
  });
  // Over once every thread is (or every watched one: a thread without a limit may wait for ever).
  const auto over = [&] {
    for (size_t t = 0; t < plans.size(); ++t) {
      if ((watched.empty() || watched.contains(t)) && !results[t].done) return false;
    }
    return watched.empty() ? results[plans.size()].callNo.load() == -1 : true;
  };
  for (;;) {
    if (over()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    for (size_t t = 0; t <= plans.size(); ++t) {
      if (!watched.empty() && t < plans.size() && !watched.contains(t)) continue;
      const int64_t since = results[t].inCallSinceNs.load();
      if (since != 0 && (now - since) / 1000000 > watchdogMs) {
        if (t == plans.size()) {
          std::printf("HUNG lookup %d: in it for %lld ms (manager connection's limit %d ms)\n",
                      results[t].callNo.load(), static_cast<long long>((now - since) / 1000000),
                      smTimeoutMs);
        } else {
          std::printf("HUNG thread %zu call %d: in it for %lld ms (limit %d ms); %.0f ms in all\n",
                      t, results[t].callNo.load(), static_cast<long long>((now - since) / 1000000),
                      plans[t].limit, msSince(begin));
        }
        std::fflush(stdout);
        _exit(2);
      }
    }
  }
  for (size_t t = 0; t < plans.size(); ++t) {
    if (!results[t].done) continue;  // still waiting, by its own choice
    std::string st;
    for (const auto& [k, v] : results[t].statuses) st += " " + k + "=" + std::to_string(v);
    std::printf("thread %zu limit %d:%s wrong=%d worst=%.0fms over=%.0fms\n", t, plans[t].limit,
                st.c_str(), results[t].wrong, results[t].worstMs, results[t].worstOverMs);
  }
  std::fflush(stdout);
  _exit(0);
}
