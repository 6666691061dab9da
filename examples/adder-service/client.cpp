// An example client: asks example.adder for the sum of its two arguments, through the proxy
// generated from adder.ovi, then for the sums of that and 1 to 10, ten calls in flight at once
// from this one thread.
//
//   $ ovix-example-adder-client 2 40
//   42
//   43 44 45 46 47 48 49 50 51 52
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <ovix/service_manager.h>

#include "adder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("Usage: ovix-example-adder-client A B\n", stderr);
    return 2;
  }
  auto manager = ovix::ServiceManager::connect(ovix::serviceManagerPath());
  auto binder = manager ? manager->lookupService(ovix::String16("example.adder")) : nullptr;
  if (!binder) {
    std::fputs("ovix-example-adder-client: example.adder is not there\n", stderr);
    return 1;
  }
  const org::example::IAdderProxy adder(binder);
  int32_t sum = 0;
  const ovix::status_t status = adder.add(static_cast<int32_t>(std::atoi(argv[1])),
                                          static_cast<int32_t>(std::atoi(argv[2])), &sum);
  // The interface's own errors are positive statuses, which its generated type names;
  // statusName() knows only the platform's.
  if (status == org::example::IAdder::kOverflow) {
    std::fputs("ovix-example-adder-client: the sum is beyond 32 bits\n", stderr);
    return 1;
  }
  if (status != ovix::kOk) {
    const char* error = org::example::IAdder::errorName(status);  // null: none of the adder's
    std::fprintf(stderr, "ovix-example-adder-client: %s\n",
                 error ? error : ovix::statusName(status));
    return 1;
  }
  std::printf("%d\n", sum);

  // Each addAsync returns at once; its sum is told later, on one of the library's completion
  // threads, and this thread waits until all ten are.
  constexpr int kCalls = 10;
  std::mutex mutex;
  std::condition_variable done;
  ovix::status_t statuses[kCalls];
  int32_t sums[kCalls] = {};
  int left = kCalls;
  for (int i = 0; i < kCalls; ++i) {
    adder.addAsync(sum, i + 1, [&, i](ovix::status_t told, int32_t result) {
      std::lock_guard lock(mutex);
      statuses[i] = told;
      sums[i] = result;
      if (--left == 0) done.notify_one();
    });
  }
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return left == 0; });
  // A sum beyond 32 bits is told as the adder's error, named in its place.
  bool failed = false;
  for (int i = 0; i < kCalls; ++i) {
    const char* space = i == 0 ? "" : " ";
    const char* error = org::example::IAdder::errorName(statuses[i]);
    if (statuses[i] == ovix::kOk) {
      std::printf("%s%d", space, sums[i]);
    } else {
      std::printf("%s%s", space, error ? error : ovix::statusName(statuses[i]));
      failed = true;
    }
  }
  std::printf("\n");
  return failed ? 1 : 0;
}
