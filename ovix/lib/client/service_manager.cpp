#include <ovix/service_manager.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <poll.h>

#include <ovix/service_watch.h>

#include "wire/frame.h"
#include "wire/manager_connection.h"
#include "wire/manager_protocol.h"
#include "client/exchange.h"
#include "client/host_connection.h"
#include "connection/remote_binder.h"
#include "wire/socket.h"

namespace ovix {

std::string serviceManagerPath() {
  const char* path = std::getenv(kServiceManagerPathVariable);
  return path && *path ? path : kDefaultServiceManagerPath;
}

std::string userServiceManagerPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::string();
  std::string path = runtime;
  if (path.back() != '/') path += '/';
  return path + kUserServiceManagerName;
}

struct ServiceManager::State {
  std::string path;   // where the manager listens, for the watches waitForService makes
  std::mutex mutex;   // one request at a time on the connection
  UniqueFd fd;        // invalid once the manager has gone
  int timeoutMs = 0;  // how long a request may wait for its answer; 0: as long as it takes
  Deadline deadline;  // when everything over the connection must be done by
  int armedMs = 0;    // the limit set on the connection's blocking calls (exchangeFrames)
  uint8_t version = wire::kVersion3;  // the protocol version the connection speaks
  uint32_t nextId = 1;                // of the next request, in version 4
  // This client's connections to hosts, by the manager's id for the host. An entry outlives its
  // connection (the references own that), and is pruned now and then.
  std::unordered_map<manager::HostId, std::weak_ptr<HostConnection>> hosts;
  size_t pruneAt = 16;
  // The connections used last, kept open after their last reference goes: a loop that looks a
  // service up, calls it and lets it go (tarvik list) reuses one connection instead of asking for
  // a new one each time. Past these, a connection closes with its last reference.
  std::deque<std::shared_ptr<HostConnection>> recent;
  static constexpr size_t kRecentConnections = 4;

  void touch(const std::shared_ptr<HostConnection>& connection) {
    std::erase(recent, connection);
    recent.push_front(connection);
    if (recent.size() > kRecentConnections) recent.pop_back();
  }

  // When a request, or a walk of many, that starts now must end.
  Deadline endOfRequest() const { return Deadline::in(timeoutMs).earliest(deadline); }

  // One request and its reply, by `end`. A transport failure means the manager has gone: the
  // connection is closed, and every later request fails at once.
  status_t call(uint32_t code, const Parcel& request, Parcel* reply, OwnedSocket* attached,
                const Deadline& end) {
    if (!fd.valid()) return kDeadObject;
    if (end.passed()) return kTimedOut;  // nothing sent: the connection is still in step
    wire::FrameHeader header;
    header.version = version;
    header.kind = wire::FrameKind::kTransaction;
    header.code = code;
    if (version >= wire::kVersion4) {
      if (nextId == 0) nextId = 1;  // 0 answers nothing
      header.id = nextId++;
    }
    wire::Frame answer;
    bool inStep;
    status_t status = exchangeFrames(fd.get(), header, request, &answer, &inStep,
                                     wire::Descriptors::kFromManager, end.limitMs(), &armedMs);
    if (status != kOk) {
      if (inStep) return status;
      fd.reset();
      return status == kTimedOut ? kTimedOut : kDeadObject;
    }
    if (attached) *attached = std::move(answer.connection);
    *reply = std::move(answer.payload);
    return answer.header.status;
  }

  // The open connection to `host`, or null.
  std::shared_ptr<HostConnection> connectionTo(manager::HostId host) {
    auto it = hosts.find(host);
    if (it == hosts.end()) return nullptr;
    std::shared_ptr<HostConnection> connection = it->second.lock();
    if (connection && connection->isClosed()) connection.reset();
    return connection;
  }

  // The connection the manager attached to a reply, and the version it speaks: said after the rest
  // of the reply in version 4, version 3 before it.
  status_t versionOf(ParcelReader& in, uint8_t* out) const {
    *out = wire::kVersion3;
    if (version < wire::kVersion4) return kOk;
    uint32_t spoken = 0;
    if (in.readUint32(&spoken) != kOk || (spoken != wire::kVersion3 && spoken != wire::kVersion4)) {
      return kProtocolError;
    }
    *out = static_cast<uint8_t>(spoken);
    return kOk;
  }

  std::shared_ptr<HostConnection> remember(manager::HostId host, OwnedSocket connectionFd,
                                           uint8_t connectionVersion) {
    if (hosts.size() >= pruneAt) {
      std::erase_if(hosts, [](const auto& entry) { return entry.second.expired(); });
      pruneAt = hosts.size() * 2 > 16 ? hosts.size() * 2 : 16;
    }
    // The manager made it refuse descriptors already; this end says so again for itself, so that
    // a host can never hand us one. (Where the kernel cannot refuse them, what a host sends is
    // disposed of on receipt, and the connection is closed.)
    refuseDescriptors(connectionFd.get());
    auto connection =
        std::make_shared<HostConnection>(std::move(connectionFd), connectionVersion);
    hosts[host] = connection;
    return connection;
  }
};

sp<ServiceManager> ServiceManager::connect(const std::string& path, status_t* status,
                                           std::string* detail, int timeoutMs) {
  return open(path, timeoutMs, Deadline(), status, detail);
}

sp<ServiceManager> ServiceManager::connect(const std::string& path, const Deadline& deadline,
                                           status_t* status, std::string* detail) {
  return open(path, 0, deadline, status, detail);
}

sp<ServiceManager> ServiceManager::open(const std::string& path, int timeoutMs,
                                        const Deadline& deadline, status_t* status,
                                        std::string* detail) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->timeoutMs = timeoutMs > 0 ? timeoutMs : 0;
  state->deadline = deadline;
  const Deadline connected = state->endOfRequest();
  PosixError error;
  state->fd = wire::connectToManager(
      path, &error, connected.isSet() ? connected.limitMs() : wire::kGreetingTimeoutMs,
      &state->version);
  if (status) *status = error.status;
  if (detail) *detail = std::move(error.message);
  if (!state->fd.valid()) return nullptr;
  return sp<ServiceManager>(new ServiceManager(std::move(state)));
}

ServiceManager::ServiceManager(std::unique_ptr<State> state) : state_(std::move(state)) {}

ServiceManager::~ServiceManager() = default;

bool ServiceManager::isConnected() {
  std::lock_guard lock(state_->mutex);
  if (!state_->fd.valid()) return false;
  // The manager never speaks unasked after its greeting, so anything readable now is its hang-up.
  pollfd p{state_->fd.get(), POLLIN, 0};
  return retryOnEintr([&] { return ::poll(&p, 1, 0); }) == 0;
}

sp<IBinder> ServiceManager::lookupService(const String16& name) {
  sp<IBinder> binder;
  discard(lookupService(name, &binder), "this form answers null for every failure");
  return binder;
}

status_t ServiceManager::lookupService(const String16& name, sp<IBinder>* binder) {
  return lookup(name, binder, state_->endOfRequest());
}

status_t ServiceManager::waitForService(const String16& name, int timeoutMs, sp<IBinder>* binder) {
  *binder = nullptr;
  if (!isValidServiceName(name)) return kBadValue;  // no host could ever register it
  const Deadline end =
      timeoutMs >= 0 ? Deadline::in(timeoutMs).earliest(state_->deadline) : state_->deadline;
  // Most waits find the service there already: no watch for those.
  status_t status = lookup(name, binder, state_->endOfRequest().earliest(end));
  if (status != kNameNotFound) return status;
  if (timeoutMs == 0) return kTimedOut;  // a look, no wait
  // Watching starts before the next lookup, so that a registration between the two is not missed.
  // The lookups are the truth; events only say when to look again.
  std::unique_ptr<ServiceWatch> watch;
  int pauseMs = 0;  // before watching afresh after lost events: a manager may lose them every time
  for (;;) {
    if (!watch && pauseMs > 0) {
      if (end.isSet() && end.leftMs() <= pauseMs) return kTimedOut;
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    if (!watch) {
      watch = ServiceWatch::connect(state_->path, &status, nullptr, end.limitMs());
      // No manager listens any more; or it refused the watch (its limits), which it says.
      if (!watch) return status == kNameNotFound ? kDeadObject : status;
      status = lookup(name, binder, state_->endOfRequest().earliest(end));
      if (status != kNameNotFound) return status;
    }
    ServiceEvent event;
    status = end.passed() ? kTimedOut : watch->next(&event, end.isSet() ? end.leftMs() : -1);
    if (status != kOk) return status;  // kTimedOut, or kDeadObject: the manager has gone
    if (event.kind == ServiceEvent::kLost) {
      watch.reset();  // events were dropped: watch afresh, and look again
      pauseMs = pauseMs == 0 ? 100 : std::min(pauseMs * 2, 1000);
    } else if (event.kind == ServiceEvent::kRegistered && event.name == name) {
      status = lookup(name, binder, state_->endOfRequest().earliest(end));
      if (status != kNameNotFound) return status;  // else it went again already
    }
  }
}

status_t ServiceManager::lookup(const String16& name, sp<IBinder>* binder, const Deadline& end) {
  *binder = nullptr;
  Parcel request;
  status_t status = request.writeString16(name);
  if (status != kOk) return status;
  std::lock_guard lock(state_->mutex);
  Parcel reply;
  OwnedSocket fd;
  status = state_->call(manager::kLookupService, request, &reply, &fd, end);
  manager::HostId host;
  uint32_t handle;
  ParcelReader in(reply);
  if (status == kOk) status = manager::readUint64(in, &host);
  if (status == kOk) status = in.readUint32(&handle);
  if (status != kOk) return status;

  // The manager attaches a connection the first time we look up one of this host's names. We may
  // need one all the same, when ours has closed since (we dropped every reference, or the host
  // refused it): then we ask for it.
  std::shared_ptr<HostConnection> connection;
  uint8_t version = wire::kVersion3;
  if (fd.valid()) {
    status = state_->versionOf(in, &version);
    if (status != kOk) return status;
    connection = state_->remember(host, std::move(fd), version);
  } else if (!(connection = state_->connectionTo(host))) {
    Parcel connect;
    status = manager::writeUint64(connect, host);
    if (status == kOk) status = state_->call(manager::kConnectHost, connect, &reply, &fd, end);
    if (status == kOk && !fd.valid()) status = kProtocolError;
    ParcelReader connected(reply);
    if (status == kOk) status = state_->versionOf(connected, &version);
    if (status != kOk) return status;
    connection = state_->remember(host, std::move(fd), version);
  }
  state_->touch(connection);
  *binder = sp<IBinder>(new RemoteBinder(std::move(connection), handle));
  return kOk;
}

Vector<String16> ServiceManager::enumerateServices() {
  Vector<String16> names;
  discard(enumerateServices(&names), "this form answers an empty list for every failure");
  return names;
}

status_t ServiceManager::enumerateServices(Vector<String16>* out) {
  std::vector<ServiceEntry> entries;
  const status_t status = walk(manager::kListServices, 0, &entries);
  if (status != kOk) return status;
  std::vector<String16> names;
  names.reserve(entries.size());
  for (ServiceEntry& entry : entries) names.push_back(std::move(entry.name));
  *out = Vector<String16>(std::move(names));
  return kOk;
}

status_t ServiceManager::enumerateOwners(std::vector<ServiceEntry>* out, uint64_t host) {
  return walk(manager::kListOwners, host, out);
}

status_t ServiceManager::walk(uint32_t code, uint64_t host, std::vector<ServiceEntry>* out) {
  // The manager answers in pages; each asks for the names after the last one seen, so names
  // added or dropped meanwhile never make the walk repeat or skip a name that stayed. Pages must
  // move forward (every name a valid one, after the one before it), and there are at most
  // kMostPages of them and kMostNames names: a manager that says otherwise ends the walk with the
  // names it gave so far. (Each page is one message, at most 64 KiB.) The limit is the whole
  // walk's: a manager that answers each page just inside it must not get it again for the next.
  constexpr int kMostPages = 1024;
  constexpr size_t kMostNames = 262144;
  const bool withOwners = code == manager::kListOwners;
  const Deadline end = state_->endOfRequest();
  std::vector<ServiceEntry> entries;
  for (int page = 0; page < kMostPages; ++page) {
    Parcel request;
    Parcel reply;
    status_t status =
        entries.empty() ? request.writeNullString16() : request.writeString16(entries.back().name);
    if (status == kOk && withOwners) status = manager::writeUint64(request, host);
    if (status != kOk) return status;
    {
      std::lock_guard lock(state_->mutex);
      status = state_->call(code, request, &reply, nullptr, end);
    }
    ParcelReader in(reply);
    int32_t count = 0;
    if (status == kOk) status = in.readInt32(&count);
    if (status == kOk && count < 0) status = kBadValue;
    bool forward = true;
    for (int32_t i = 0; status == kOk && i < count; ++i) {
      ServiceEntry entry;
      status = in.readString16(&entry.name);
      if (status == kOk && withOwners) {
        status = manager::readOwner(in, &entry.owner.host, &entry.owner.who);
      }
      if (status != kOk) break;
      if ((!entries.empty() && !(entries.back().name < entry.name)) ||
          !isValidServiceName(entry.name) || entries.size() >= kMostNames) {
        forward = false;
        break;
      }
      entries.push_back(std::move(entry));
    }
    int32_t more = 0;
    if (status == kOk && forward) status = in.readInt32(&more);
    if (status != kOk) return status;
    if (!forward || more == 0 || count == 0) break;
  }
  *out = std::move(entries);
  return kOk;
}

status_t ServiceManager::ownerOf(const String16& name, ServiceOwner* owner) {
  Parcel request;
  status_t status = request.writeString16(name);
  if (status != kOk) return status;
  Parcel reply;
  const Deadline end = state_->endOfRequest();
  {
    std::lock_guard lock(state_->mutex);
    status = state_->call(manager::kOwnerOf, request, &reply, nullptr, end);
  }
  ParcelReader in(reply);
  return status == kOk ? manager::readOwner(in, &owner->host, &owner->who) : status;
}

sp<ServiceManager> defaultServiceManager() {
  return defaultServiceManager(nullptr, nullptr);
}

sp<ServiceManager> defaultServiceManager(status_t* status, std::string* detail) {
  static std::mutex mutex;
  static sp<ServiceManager> cached;
  std::lock_guard lock(mutex);
  if (!cached || !cached->isConnected()) {
    cached = ServiceManager::connect(serviceManagerPath(), status, detail);
  } else if (status) {
    *status = kOk;
  }
  return cached;
}

}  // namespace ovix
