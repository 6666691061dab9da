// An example service: example.adder adds two numbers. Its interface is adder.ovi; the stub it
// implements is generated from it (ovix_add_interface in CMakeLists.txt).
//
//   $ ovix-example-adder &
//   $ tarvik call example.adder 1 i32 2 i32 40
//   Result: Parcel(4 bytes)
//     0000: 0000002a                             '*...'
//   $ ovixctl call example.adder add 2 40
//   sum: 42
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "adder.h"

namespace {

class Adder : public org::example::IAdderStub {
 public:
  // The form given the call's context: who called (context.caller()), by when it wants the sum
  // (context.deadline()) and whether it still does (context.cancelled()). An add needs none of
  // them, and answers at once.
  ovix::status_t add(ovix::CallContext&, int32_t a, int32_t b, int32_t* sum) override {
    const int64_t exact = int64_t{a} + b;
    if (exact < INT32_MIN || exact > INT32_MAX) return kOverflow;  // an error of adder.ovi
    *sum = static_cast<int32_t>(exact);
    return ovix::kOk;
  }
};

ovix::ServiceHost* host_to_stop = nullptr;

}  // namespace

int main() {
  // What went wrong and what to do, in the library's words: where no manager listens, how to
  // start one; where the name is refused, why.
  std::string why;
  auto host = ovix::ServiceHost::connect(ovix::serviceManagerPath(), nullptr, &why);
  if (!host) {
    std::fprintf(stderr, "ovix-example-adder: no service manager: %s\n", why.c_str());
    return 1;
  }
  if (host->addService(ovix::String16("example.adder"), ovix::sp<ovix::IBinder>(new Adder()),
                       &why) != ovix::kOk) {
    std::fprintf(stderr, "ovix-example-adder: %s\n", why.c_str());
    return 1;
  }
  // Serves until SIGTERM or SIGINT stops it; a service manager that restarts gets the name again.
  host_to_stop = host.get();
  std::signal(SIGTERM, [](int) { host_to_stop->stop(); });
  std::signal(SIGINT, [](int) { host_to_stop->stop(); });
  return host->run() == ovix::kOk ? 0 : 1;
}
