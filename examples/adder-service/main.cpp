// An example service: example.adder adds two numbers.
//
//   $ ovix-example-adder &
//   $ tarvik call example.adder 1 i32 2 i32 40
//   Result: Parcel(4 bytes)
//     0000: 0000002a                             '*...'
#include <cstdio>

#include <ovix/binder.h>
#include <ovix/service_host.h>
#include <ovix/service_manager.h>

namespace {

class Adder : public ovix::LocalBinder {
 public:
  static constexpr uint32_t kAdd = 1;  // (int32 a, int32 b) -> int32 a + b

  Adder() : LocalBinder(ovix::String16("org.example.IAdder")) {}

 protected:
  ovix::status_t onTransaction(uint32_t code, const ovix::Parcel& data, ovix::Parcel* reply,
                               uint32_t flags) override {
    if (code != kAdd) return LocalBinder::onTransaction(code, data, reply, flags);
    ovix::ParcelReader in(data);
    ovix::status_t status = in.enforceInterface(interfaceName());
    int32_t a, b;
    if (status == ovix::kOk) status = in.readInt32(&a);
    if (status == ovix::kOk) status = in.readInt32(&b);
    if (status != ovix::kOk) return status;
    return reply->writeInt32(
        static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)));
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
