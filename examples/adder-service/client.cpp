// An example client: asks example.adder for the sum of its two arguments, through the proxy
// generated from adder.ovi.
//
//   $ ovix-example-adder-client 2 40
//   42
#include <cstdio>
#include <cstdlib>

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
  int32_t sum = 0;
  const ovix::status_t status = org::example::IAdderProxy(binder).add(
      static_cast<int32_t>(std::atoi(argv[1])), static_cast<int32_t>(std::atoi(argv[2])), &sum);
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
  return 0;
}
