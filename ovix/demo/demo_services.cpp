#include "demo_services.h"

#include <optional>
#include <string>

namespace ovix::demo {
namespace {

// A service whose requests all begin with its interface token. Each call reads the request after
// the token.
class DemoService : public LocalBinder {
 public:
  using LocalBinder::LocalBinder;

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) final {
    ParcelReader in(data);
    status_t status = in.enforceInterface(interfaceName());
    if (status != kOk) return status;
    return onCall(code, in, reply, flags);
  }
  virtual status_t onCall(uint32_t code, ParcelReader& in, Parcel* reply, uint32_t flags) = 0;
};

class EchoService : public DemoService {
 public:
  EchoService() : DemoService(String16("ovix.demo.IEcho")) {}

 protected:
  status_t onCall(uint32_t code, ParcelReader& in, Parcel* reply, uint32_t) override {
    if (code != 1) return kUnknownTransaction;
    return reply->setData(in.data() + in.position(), in.available());
  }
};

class CounterService : public DemoService {
 public:
  CounterService() : DemoService(String16("ovix.demo.ICounter")) {}

 protected:
  status_t onCall(uint32_t code, ParcelReader& in, Parcel* reply, uint32_t) override {
    switch (code) {
      case 1: {
        int32_t amount;
        if (in.readInt32(&amount) != kOk) return kBadValue;
        // Wraps like the int32 it is, rather than overflowing.
        total_ =
            static_cast<int32_t>(static_cast<uint32_t>(total_) + static_cast<uint32_t>(amount));
        break;
      }
      case 2:
        break;
      case 3:
        total_ = 0;
        break;
      default:
        return kUnknownTransaction;
    }
    return reply->writeInt32(total_);
  }

 private:
  int32_t total_ = 0;  // one host thread serves every client
};

class GreeterService : public DemoService {
 public:
  GreeterService() : DemoService(String16("ovix.demo.IGreeter")) {}

 protected:
  status_t onCall(uint32_t code, ParcelReader& in, Parcel* reply, uint32_t) override {
    if (code != 1) return kUnknownTransaction;
    String16 name;
    if (in.readString16(&name) != kOk) return kBadValue;
    return reply->writeString16(String16(("Hello, " + name.toUtf8() + "!").c_str()));
  }
};

class ActivityService : public DemoService {
 public:
  ActivityService() : DemoService(String16("ovix.demo.IActivityManager")) {}

 protected:
  status_t onCall(uint32_t code, ParcelReader& in, Parcel* reply, uint32_t) override {
    if (code != 1) return kUnknownTransaction;
    // The intent record: action, data, type (optional strings), launch flags, component
    // (optional string), then two fixed words.
    std::string text;
    const char* labels[] = {"action", "data", "type"};
    for (const char* label : labels) {
      if (!appendOptional(in, label, &text)) return kBadValue;
    }
    int32_t launchFlags;
    if (in.readInt32(&launchFlags) != kOk) return kBadValue;
    text += " launchFlags=" + std::to_string(launchFlags);
    if (!appendOptional(in, "component", &text)) return kBadValue;
    int32_t fixed1, fixed2;
    if (in.readInt32(&fixed1) != kOk || in.readInt32(&fixed2) != kOk) return kBadValue;
    return reply->writeString16(String16(("started " + text).c_str()));
  }

 private:
  static bool appendOptional(ParcelReader& in, const char* label, std::string* text) {
    std::optional<String16> value;
    if (in.readOptionalString16(&value) != kOk) return false;
    if (!text->empty()) *text += ' ';
    *text += std::string(label) + '=' + (value ? value->toUtf8() : "(none)");
    return true;
  }
};

}  // namespace

std::vector<tools::HostedService> makeDemoServices() {
  return {
      {String16("demo.activity"), sp<IBinder>(new ActivityService())},
      {String16("demo.counter"), sp<IBinder>(new CounterService())},
      {String16("demo.echo"), sp<IBinder>(new EchoService())},
      {String16("demo.greeter"), sp<IBinder>(new GreeterService())},
  };
}

}  // namespace ovix::demo
