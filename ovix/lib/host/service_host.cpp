/*
 * Gives programs a ServiceHost that registers objects with a service manager and serves them,
 * passing nearly every call straight to a hidden State that is simply a HostPool. connect builds
 * and connects that State before any ServiceHost exists, so a ServiceHost always has a connected
 * pool behind it. addService checks what it can locally before the pool sends anything; its
 * overload with `detail` turns a failing status into the one-line advice built by
 * registrationFailure.
 */
#include <ovix/service_host.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include <unistd.h>

#include <ovix/service_manager.h>
#include <ovix/service_name.h>

#include "wire/descriptor_reaper.h"
#include "wire/descriptors.h"
#include "host/host_pool.h"
#include "wire/poller.h"
#include "wire/socket.h"

namespace ovix {
namespace {

// Why `name` could not be registered, and what to do about it, in one line.
std::string registrationFailure(const std::string& name, status_t status) {
  // The quoted name appears in several of the messages below.
  const std::string quoted = "'" + name + "'";
  // The effective uid is the one the manager judges, so it is the value to pass to --allow-uid.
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
      // A negative status is taken as a negated errno and described by strerror; any other status
      // goes through statusName.
      return "cannot register " + quoted + ": " +
             (status < 0 ? std::string(std::strerror(-status)) : statusName(status));
  }
}

}  // namespace

// Nested in an exported class, it would be exported too: it is the library's own.
struct __attribute__((visibility("hidden"))) ServiceHost::State : HostPool {
  using HostPool::HostPool;
};

std::unique_ptr<ServiceHost> ServiceHost::connect(const std::string& path, status_t* status,
                                                  std::string* detail) {
  PosixError error;
  // The State gets whatever raiseDescriptorLimit returns, before any connection is opened.
  auto state = std::make_unique<State>(raiseDescriptorLimit());
  if (state->connect(path, &error) != kOk) {
    // Both out-pointers are optional; on failure they take the status and message from the
    // PosixError.
    if (status) *status = error.status;
    if (detail) *detail = std::move(error.message);
    return nullptr;
  }
  if (status) *status = kOk;
  return std::unique_ptr<ServiceHost>(new ServiceHost(std::move(state)));
}

ServiceHost::ServiceHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

ServiceHost::~ServiceHost() = default;

status_t ServiceHost::addService(const String16& name, const sp<IBinder>& binder,
                                 std::string* detail) {
  const status_t status = addService(name, binder);
  // `detail` is written only on failure, so on success it keeps what it held.
  if (status != kOk && detail) *detail = registrationFailure(name.toUtf8(), status);
  return status;
}

status_t ServiceHost::addService(const String16& name, const sp<IBinder>& binder) {
  // A null binder or an invalid name never reaches the manager.
  if (!binder || !isValidServiceName(name)) return kBadValue;  // what the manager would say
  return state_->addService(name, binder);
}

status_t ServiceHost::run() {
  return state_->run();
}

void ServiceHost::setReconnect(bool reconnect, int retryMs) {
  state_->setReconnect(reconnect, retryMs);
}

void ServiceHost::setMaxConnectionsPerUser(size_t count) {
  state_->setMaxConnectionsPerUser(count);
}

void ServiceHost::setMaxThreads(size_t count) {
  state_->setMaxThreads(count);
}

void ServiceHost::takeCallsAtOnce(const sp<IBinder>& object, bool atOnce) {
  state_->takeCallsAtOnce(object, atOnce);
}

void ServiceHost::stop() {
  state_->stop();
}

std::optional<Credentials> ServiceHost::callingIdentity() {
  // A null pointer means no caller is known, giving nullopt; otherwise the credentials are copied,
  // so the result does not depend on the pool's pointer.
  const Credentials* caller = HostPool::currentCaller();
  if (!caller) return std::nullopt;
  return *caller;
}

}  // namespace ovix
