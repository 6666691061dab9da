#include <ovix/service_host.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include <unistd.h>

#include <ovix/service_manager.h>
#include <ovix/service_name.h>

#include "wire/descriptor_reaper.h"
#include "wire/descriptors.h"
#include "host/host_clients.h"
#include "host/host_registration.h"
#include "wire/poller.h"
#include "wire/socket.h"

namespace ovix {
namespace {

// Descriptors kept back from client connections: the connection to a new manager, the runtime's
// own needs (more where peers may pass descriptors: descriptorReserve). A host at its connection
// limit still has these, so serving the clients it has never fails for want of a descriptor.
constexpr size_t kReservedDescriptors = 32;

// The ids that the host's events come as; client connections take the ones from kFirstClient up.
constexpr uint64_t kManagerId = 1;
constexpr uint64_t kStopId = 2;
constexpr uint64_t kTimerId = 3;
constexpr uint64_t kClosesId = 4;
constexpr uint64_t kInboxId = 5;
constexpr uint64_t kFirstClient = 16;

// The caller of the transaction this thread is handling, while run() hands it to a binder.
thread_local const Credentials* tCurrentCaller = nullptr;

// Why `name` could not be registered, and what to do about it, in one line.
std::string registrationFailure(const std::string& name, status_t status) {
  const std::string quoted = "'" + name + "'";
  const std::string uid = std::to_string(::geteuid());
  switch (status) {
    case kPermissionDenied:
      return "uid " + uid + " may not register names with this service manager; start it with " +
             "--allow-uid " + uid + ", or register as root or as the manager's own user";
    case kAlreadyExists:
      return "the name " + quoted + " is held by another user's service; choose another name";
    case kBadValue:
      return "the service manager refused the name " + quoted + ": a name is " + kServiceNameRule;
    case kLimitExceeded:
      return "the service manager refused " + quoted + ": a limit on names is reached (its log " +
             "says which); register fewer names, or raise its --limit";
    case kDeadObject:
      return "the service manager went away while " + quoted + " was being registered; start " +
             "it again and retry";
    default:
      return "cannot register " + quoted + ": " +
             (status < 0 ? std::string(std::strerror(-status)) : statusName(status));
  }
}

HostLimits limitsForBudget(size_t budget) {
  const size_t reserve = descriptorReserve(kReservedDescriptors);
  HostLimits limits;
  limits.connections = budget > 2 * reserve ? budget - reserve : budget / 2;
  limits.connectionsPerUser = limits.connections / 4 > 0 ? limits.connections / 4 : 1;
  return limits;
}

}  // namespace

struct ServiceHost::State {
  explicit State(size_t budget)
      : registration(poller, kManagerId, kTimerId,
                     [this](OwnedSocket connection, const Credentials& who, uint8_t version) {
                       clients->admit(std::move(connection), who, version);
                     }),
        clients(std::make_shared<HostClients>(
            poller, limitsForBudget(budget), ::geteuid(), kFirstClient,
            [this](uint32_t handle) -> sp<IBinder> {
              auto object = objects.find(handle);
              return object == objects.end() ? nullptr : object->second;
            },
            [this](int timeoutMs) {
              // A loop that cannot wait ends the call's wait by its limit, as a silent client
              // would.
              discard(turn(timeoutMs), "the waiting call ends by its limit");
            })) {}

  Poller poller;
  WakeEvent stopEvent;
  HostRegistration registration;
  // Shared with nobody: its connections refer to it weakly, and find it gone once the host is.
  std::shared_ptr<HostClients> clients;
  std::unordered_map<uint32_t, sp<IBinder>> objects;  // every binder a client may address
  uint32_t nextHandle = 1;                            // 0 addresses nothing
  bool stopping = false;                              // stop() was called
  bool managerGone = false;                           // for good: the host does not reconnect

  status_t dispatch(const sp<IBinder>& binder, const wire::Frame& request,
                    const Credentials& caller, Parcel* reply) {
    const Credentials* outer = tCurrentCaller;
    tCurrentCaller = &caller;
    const status_t status =
        binder->sendTransaction(request.header.code, request.payload, reply, request.header.flags);
    tCurrentCaller = outer;
    return status;
  }

  // One turn of the loop: waits at most `timeoutMs` (-1: for good) and handles what came. Also
  // run while a call to a client's object waits for its reply, so that nobody waits for it.
  status_t turn(int timeoutMs) {
    const auto serve = [this](const sp<IBinder>& binder, const wire::Frame& request,
                              const Credentials& caller,
                              Parcel* reply) { return dispatch(binder, request, caller, reply); };
    epoll_event events[32];
    const int count = poller.wait(events, 32, timeoutMs);
    if (count < 0) return errno == EINTR ? kOk : statusFromErrno(errno);
    for (int i = 0; i < count; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kStopId) {
        stopEvent.clear();
        stopping = true;
      } else if (id == kManagerId) {
        if (registration.onManagerEvent(events[i].events)) continue;
        registration.lost();
        if (!registration.reconnects()) managerGone = true;
      } else if (id == kTimerId) {
        registration.onTimer();
      } else if (id == kInboxId) {
        clients->takeInbox();
      } else if (id == kClosesId) {
        closesDone()->clear();
        clients->recheck();
      } else {
        clients->handle(id, events[i].events, serve);
      }
    }
    // Once a turn, and only where releases wait: a client that makes one wait on every event
    // must not make every turn walk every connection.
    if (clients->untidy()) clients->tidyObjects();
    return kOk;
  }
};

std::unique_ptr<ServiceHost> ServiceHost::connect(const std::string& path, status_t* status,
                                                  std::string* detail) {
  PosixError error;
  const auto failed = [&] {
    if (status) *status = error.status;
    if (detail) *detail = std::move(error.message);
    return nullptr;
  };
  auto state = std::make_unique<State>(raiseDescriptorLimit());
  const WakeEvent& inbox = state->clients->inbox().event();
  if (!state->poller.valid() || !state->stopEvent.valid() || !state->registration.valid() ||
      !state->poller.add(state->stopEvent.fd(), kStopId, EPOLLIN) || !inbox.valid() ||
      !state->poller.add(inbox.fd(), kInboxId, EPOLLIN)) {
    error = posixError("cannot make the host's event loop", errno);
    return failed();
  }
  const WakeEvent* closed = peersMayPassDescriptors() ? closesDone() : nullptr;
  if (closed && !state->poller.add(closed->fd(), kClosesId, EPOLLIN)) {
    error = posixError("cannot make the host's event loop", errno);
    return failed();
  }
  if (state->registration.connect(path, &error) != kOk) return failed();
  if (status) *status = kOk;
  return std::unique_ptr<ServiceHost>(new ServiceHost(std::move(state)));
}

ServiceHost::ServiceHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

ServiceHost::~ServiceHost() = default;

status_t ServiceHost::addService(const String16& name, const sp<IBinder>& binder,
                                 std::string* detail) {
  const status_t status = addService(name, binder);
  if (status != kOk && detail) *detail = registrationFailure(name.toUtf8(), status);
  return status;
}

status_t ServiceHost::addService(const String16& name, const sp<IBinder>& binder) {
  State& s = *state_;
  if (!binder || !isValidServiceName(name)) return kBadValue;  // what the manager would say
  if (!s.registration.ready()) return kDeadObject;
  // The binder is in place under its handle before any client can learn the handle.
  auto known = s.registration.names().find(name);
  const bool isNew = known == s.registration.names().end();
  const uint32_t handle = isNew ? s.nextHandle++ : known->second;
  sp<IBinder> previous = isNew ? nullptr : s.objects[handle];
  s.objects[handle] = binder;
  const status_t status = s.registration.add(name, handle);
  if (status != kOk) {
    if (isNew) {
      s.registration.forget(name);
      s.objects.erase(handle);
    } else {
      s.objects[handle] = previous;
    }
  }
  return status;
}

status_t ServiceHost::run() {
  State& s = *state_;
  s.clients->inbox().setServingThread();
  for (;;) {
    const status_t status = s.turn(-1);
    if (status != kOk) return status;
    if (s.stopping) {
      s.stopping = false;
      return kOk;
    }
    if (s.managerGone) {
      // Without a manager the host is gone for good: its clients learn it at once rather
      // than waiting on connections nobody serves.
      s.clients->closeAll();
      return kDeadObject;
    }
  }
}

void ServiceHost::setReconnect(bool reconnect, int retryMs) {
  state_->registration.setReconnect(reconnect, retryMs);
}

void ServiceHost::setMaxConnectionsPerUser(size_t count) {
  state_->clients->setConnectionsPerUser(count > 0 ? count : 1);
}

void ServiceHost::stop() {
  state_->stopEvent.wake();
}

std::optional<Credentials> ServiceHost::callingIdentity() {
  if (!tCurrentCaller) return std::nullopt;
  return *tCurrentCaller;
}

}  // namespace ovix
