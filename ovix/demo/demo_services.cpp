#include "demo_services.h"

#include <optional>
#include <string>

namespace ovix::demo {
namespace {

// A service whose requests all begin with its interface token.
class DemoService : public LocalBinder {
 public:
  using LocalBinder::LocalBinder;

 protected:
  status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) final {
    data.setDataPosition(0);
    status_t status = data.enforceInterface(interfaceName());
    if (status != kOk) return status;
    return onCall(code, data, reply, flags);
  }
  virtual status_t onCall(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) = 0;
};

class EchoService : public DemoService {
 public:
  EchoService() : DemoService(String16("ovix.demo.IEcho")) {}

 protected:
  status_t onCall(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code != 1) return kUnknownTransaction;
    return reply->setData(data.data() + data.dataPosition(), data.dataAvailable());
  }
};

class CounterService : public DemoService {
 public:
  CounterService() : DemoService(String16("ovix.demo.ICounter")) {}

 protected:
  status_t onCall(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    switch (code) {
      case 1: {
        int32_t amount;
        if (data.readInt32(&amount) != kOk) return kBadValue;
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
  status_t onCall(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code != 1) return kUnknownTransaction;
    String16 name;
    if (data.readString16(&name) != kOk) return kBadValue;
    return reply->writeString16(String16(("Hello, " + name.toUtf8() + "!").c_str()));
  }
};

class ActivityService : public DemoService {
 public:
  ActivityService() : DemoService(String16("ovix.demo.IActivityManager")) {}

 protected:
  status_t onCall(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code != 1) return kUnknownTransaction;
    // The intent record: action, data, type (optional strings), launch flags, component
    // (optional string), then two fixed words.
    std::string text;
    const char* labels[] = {"action", "data", "type"};
    for (const char* label : labels) {
      if (!appendOptional(data, label, &text)) return kBadValue;
    }
    int32_t launchFlags;
    if (data.readInt32(&launchFlags) != kOk) return kBadValue;
    text += " launchFlags=" + std::to_string(launchFlags);
    if (!appendOptional(data, "component", &text)) return kBadValue;
    int32_t fixed1, fixed2;
    if (data.readInt32(&fixed1) != kOk || data.readInt32(&fixed2) != kOk) return kBadValue;
    return reply->writeString16(String16(("started " + text).c_str()));
  }

 private:
  static bool appendOptional(const Parcel& data, const char* label, std::string* text) {
    std::optional<String16> value;
    if (data.readOptionalString16(&value) != kOk) return false;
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
