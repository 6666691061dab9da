#include "demo_services.h"

#include <optional>
#include <string>

#include "counter.h"
#include "demo.h"

namespace ovix::demo {
namespace {

// Echo's reply is the request's own bytes after the token, whatever they are, which no definition
// can give a type: it is the one demo service written by hand. The others are generated from
// demo.ovi.
class EchoService : public LocalBinder {
 public:
  EchoService() : LocalBinder(String16("ovix.demo.IEcho")) {}

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    ParcelReader in(data);
    const status_t status = in.enforceInterface(interfaceName());
    if (status != kOk) return status;
    if (code != 1) return kUnknownTransaction;
    return reply->setData(in.data() + in.position(), in.available());
  }
};

class GreeterService : public IGreeterStub {
 public:
  status_t greet(const String16& name, String16* greeting) override {
    *greeting = String16(("Hello, " + name.toUtf8() + "!").c_str());
    return kOk;
  }
};

class ActivityService : public IActivityManagerStub {
 public:
  status_t startActivity(const Intent& intent, String16* description) override {
    // What was read, but for the two fixed words at the end.
    std::string text = "started";
    const auto optional = [&](const char* label, const std::optional<String16>& value) {
      text += std::string(" ") + label + '=' + (value ? value->toUtf8() : "(none)");
    };
    optional("action", intent.action);
    optional("data", intent.data);
    optional("type", intent.type);
    text += " launchFlags=" + std::to_string(intent.launchFlags);
    optional("component", intent.component);
    *description = String16(text.c_str());
    return kOk;
  }
};

}  // namespace

std::vector<tools::HostedService> makeDemoServices() {
  return {
      {String16("demo.activity"), sp<IBinder>(new ActivityService())},
      {String16("demo.counter"), makeCounterService()},
      {String16("demo.echo"), sp<IBinder>(new EchoService())},
      {String16("demo.greeter"), sp<IBinder>(new GreeterService())},
  };
}

}  // namespace ovix::demo
