// An example service: example.adder adds two numbers. Its interface is adder.ovi; the stub it
// implements is generated from it (ovix_add_interface in CMakeLists.txt).
//
//   $ ovix-example-adder &
//   $ tarvik call example.adder 1 i32 2 i32 40
//   Result: Parcel(4 bytes)
//     0000: 0000002a                             '*...'
//   $ ovixctl call example.adder add 2 40
//   sum: 42
#include <cstdio>

#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "adder.h"

namespace {

class Adder : public org::example::IAdderStub {
 public:
  ovix::status_t add(int32_t a, int32_t b, int32_t* sum) override {
    *sum = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
    return ovix::kOk;
  }
};

}  // namespace

int main() {
  ovix::status_t status;
  auto host = ovix::ServiceHost::connect(ovix::serviceManagerPath(), &status);
  if (!host) {
    std::fprintf(stderr, "ovix-example-adder: no service manager: %s\n", ovix::statusName(status));
    return 1;
  }
  status = host->addService(ovix::String16("example.adder"), ovix::sp<ovix::IBinder>(new Adder()));
  if (status != ovix::kOk) {
    std::fprintf(stderr, "ovix-example-adder: cannot register: %s\n", ovix::statusName(status));
    return 1;
  }
  // Serves until the service manager goes away.
  status = host->run();
  return status == ovix::kDeadObject ? 0 : 1;
}
