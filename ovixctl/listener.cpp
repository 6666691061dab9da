#include "listener.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <ovix/parcel.h>
#include <ovix/text_output.h>

#include "json.h"
#include "values.h"

namespace ovixctl {

namespace idl = ovix::idl;
using ovix::kOk;
using ovix::status_t;

// The most text held for calls that come before the reply: a service could call as fast as it
// likes while it keeps the reply back. Calls past it are refused, and counted.
constexpr size_t kMostHeldBytes = 1 << 20;

// What the objects of one command share with the thread that waits: the lines held until the
// reply is out, how many calls have come, and why the wait should end. The objects are called on
// a thread of the library, the wait runs on the main thread.
struct Listening::State {
  std::mutex mutex;
  bool json = false;
  uint64_t count = 0;  // 0: no bound
  uint64_t received = 0;
  size_t live = 0;        // objects not yet let go of
  bool printing = false;  // wait() has begun: lines go out as they come
  bool over = false;      // wait() has ended: nothing more is printed
  bool outputLost = false;
  bool serviceGone = false;
  std::string held;
  uint64_t refused = 0;  // calls that found `held` full
  int wake = -1;         // an eventfd: something for wait() to look at
  int signals = -1;      // a signalfd for SIGINT and SIGTERM

  // The last object may go after the wait, on a thread of the library: the descriptors live as
  // long as anything can write to them.
  ~State() {
    for (const int fd : {signals, wake}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void notify() {
    const uint64_t one = 1;
    // A full counter already wakes the waiter: nothing is lost when this write fails.
    if (::write(wake, &one, sizeof one) < 0) return;
  }

  // Prints `line` for one call, or holds it until wait() begins: kOk, or kLimitExceeded when
  // there is no room to hold it. A call past the count, or after the wait, is not shown.
  status_t report(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (over || (count != 0 && received == count)) return kOk;
    if (!printing) {
      if (held.size() + line.size() > kMostHeldBytes) {
        ++refused;
        return ovix::kLimitExceeded;
      }
      ++received;
      held += line;
      return kOk;
    }
    ++received;
    out(line);
    ovix::aout.flush();  // each line as it comes, into a pipe too
    outputLost = ovix::aout.writeError() != 0;
    if (outputLost || received == count) notify();
    return kOk;
  }

  void letGo() {
    const std::lock_guard<std::mutex> lock(mutex);
    if (--live == 0) notify();
  }
};

namespace {

// A value inside a call's line: as JSON, so that text with commas or parentheses in it reads
// back unmistakably; an object as what it is.
std::string shownInCall(const idl::Type& type, const Json& value) {
  if (type.kind == idl::Type::Kind::kInterface && !value.is_null()) return "object " + type.name;
  return jsonText(value);
}

class ListeningObject : public ovix::LocalBinder {
 public:
  ListeningObject(std::shared_ptr<Listening::State> state, const idl::Definitions& definitions,
                  const idl::Interface& interface, std::string param)
      : LocalBinder(ovix::String16(interface.name.c_str())),
        state_(std::move(state)),
        definitions_(definitions),
        interface_(*definitions_.interface(interface.name)),
        param_(std::move(param)),
        description_(idl::describe(definitions_, interface_)) {}

  ~ListeningObject() override { state_->letGo(); }

 protected:
  status_t onTransaction(uint32_t code, const ovix::Parcel& data, ovix::Parcel*,
                         uint32_t) override {
    const idl::Method* method = nullptr;
    for (const idl::Method& candidate : interface_.methods) {
      if (candidate.code == code) method = &candidate;
    }
    ovix::ParcelReader in(data);
    status_t status = in.enforceInterface(interfaceName());
    if (status == kOk && !method) status = ovix::kUnknownTransaction;
    Json values = Json::object();
    size_t budget = kMostDecodedBytes;
    for (size_t i = 0; status == kOk && i < method->params.size(); ++i) {
      const idl::Param& param = method->params[i];
      Json value;
      if (decode(definitions_, param.type, in, &value, &budget) != Decoded::kValue) {
        status = ovix::kBadValue;
      } else {
        values[param.name] = std::move(value);
      }
    }
    if (status == kOk && in.available() != 0) status = ovix::kBadValue;
    const status_t shown =
        state_->report(line(code, method, status == kOk ? &values : nullptr, data));
    if (shown != kOk) return shown;
    if (status != kOk) return status;
    // There is nothing to give as results: a call that wants some is refused, once printed.
    return method->results.empty() ? kOk : ovix::kInvalidOperation;
  }

  status_t onDescriptionQuery(ovix::Parcel* reply) override {
    status_t status = reply->writeByteArray(reinterpret_cast<const uint8_t*>(description_.data()),
                                            description_.size());
    if (status != kOk) return status;
    const std::string fingerprint = idl::fingerprint(description_);
    return reply->writeUint64(std::stoull(fingerprint, nullptr, 16));
  }

 private:
  // The line for one call: its values, or (`values` null) the start of what did not read.
  std::string line(uint32_t code, const idl::Method* method, const Json* values,
                   const ovix::Parcel& data) const {
    constexpr size_t kShown = 64;
    const size_t shownBytes = std::min(data.dataSize(), kShown);
    const std::string bytes =
        hexDigits(data.data(), shownBytes) + (data.dataSize() > kShown ? "..." : "");
    if (state_->json) {
      Json object = {{"param", param_},
                     {"interface", interface_.name},
                     {"method", method ? Json(method->name) : Json(nullptr)},
                     {"code", code},
                     {"values", values ? *values : Json(nullptr)}};
      if (!values) object["malformed"] = bytes;
      return jsonText(object) + "\n";
    }
    if (!method) {
      return param_ + ": code " + std::to_string(code) + " is no method of " + interface_.name +
             ": " + bytes + "\n";
    }
    if (!values) {
      return param_ + ": " + method->name + ": the call does not read: " + bytes + "\n";
    }
    std::string text;
    for (const idl::Param& param : method->params) {
      text += (text.empty() ? "" : ", ") + param.name + ": " +
              shownInCall(param.type, (*values)[param.name]);
    }
    return param_ + ": " + method->name + "(" + text + ")\n";
  }

  const std::shared_ptr<Listening::State> state_;
  const idl::Definitions definitions_;
  const idl::Interface& interface_;
  const std::string param_;
  const std::string description_;
};

// Tells the wait that the service is gone: nothing more will call.
class ServiceDeath : public ovix::DeathRecipient {
 public:
  explicit ServiceDeath(std::shared_ptr<Listening::State> state) : state_(std::move(state)) {}
  void objectDied(const ovix::sp<ovix::IBinder>&) override {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->serviceGone = true;
    state_->notify();
  }

 private:
  const std::shared_ptr<Listening::State> state_;
};

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

Listening::Listening(const Run& run, uint64_t count) : state_(std::make_shared<State>()) {
  state_->json = run.json;
  state_->count = count;
  // Not given back: a stop signal that came meanwhile would end the process on the way out.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  state_->signals = ::signalfd(-1, &signals, SFD_CLOEXEC);
  state_->wake = ::eventfd(0, EFD_CLOEXEC);
}

Listening::~Listening() = default;

ovix::sp<ovix::IBinder> Listening::serve(const idl::Definitions& definitions,
                                         const idl::Interface& interface,
                                         const std::string& param) {
  {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->live;
  }
  return ovix::sp<ovix::IBinder>(new ListeningObject(state_, definitions, interface, param));
}

int Listening::wait(const ovix::sp<ovix::IBinder>& service, const std::string& what) {
  const auto cannotWait = [&] {
    return fail(kFailed, what + ": cannot wait for calls: " + std::strerror(errno));
  };
  if (state_->signals < 0 || state_->wake < 0) return cannotWait();
  const ovix::sp<ovix::DeathRecipient> death(new ServiceDeath(state_));
  const bool watching = service->watchDeath(death) == kOk;
  enum class End { kNot, kDone, kOutputLost, kServiceGone, kError };
  End end = End::kNot;
  {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->printing = true;
    out(state_->held);
    state_->held.clear();
    if (state_->refused != 0) {
      fail(kSucceeded, what + ": " + std::to_string(state_->refused) +
                           " calls that came before the reply were refused: there was no room "
                           "to hold them");
    }
    ovix::aout.flush();
    state_->outputLost = ovix::aout.writeError() != 0;
  }
  while (end == End::kNot) {
    {
      const std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->outputLost) {
        end = End::kOutputLost;
      } else if (state_->count != 0 && state_->received == state_->count) {
        end = End::kDone;
      } else if (state_->serviceGone) {
        end = End::kServiceGone;
      } else if (state_->live == 0) {
        end = End::kDone;  // nothing holds an object any more: no call can come
      }
      if (end != End::kNot) break;
    }
    pollfd fds[] = {{state_->signals, POLLIN, 0}, {state_->wake, POLLIN, 0}};
    uint64_t woken;
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) end = End::kError;
    } else if (fds[0].revents != 0) {
      end = End::kDone;  // a stop signal: what came is out
    } else if (::read(state_->wake, &woken, sizeof woken) < 0 && errno != EAGAIN) {
      end = End::kError;
    }
  }
  const int error = errno;
  {
    // From here on only this thread writes.
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->over = true;
  }
  if (watching)
    ovix::discard(service->unwatchDeath(death), "nothing waits for the service any more");
  switch (end) {
    case End::kOutputLost:
      return kFailed;  // main() says so
    case End::kServiceGone:
      return fail(kFailed, what + ": the service is gone");
    case End::kError:
      errno = error;
      return cannotWait();
    default:
      return kSucceeded;
  }
}

}  // namespace ovixctl
