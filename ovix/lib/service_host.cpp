#include <ovix/service_host.h>

#include <deque>
#include <map>
#include <unordered_map>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <ovix/service_manager.h>

#include "descriptor_reaper.h"
#include "frame.h"
#include "manager_protocol.h"
#include "socket.h"

namespace ovix {
namespace {

// Descriptors kept back from client connections: a memfd for a large request or reply, the
// connection to a new manager, the runtime's own needs. A host at its connection limit still has
// these, so serving the clients it has never fails for want of a descriptor.
constexpr size_t kReservedDescriptors = 32;

// How often a name that another user took meanwhile is asked for again.
constexpr long kContestedRetryMs = 1000;

// The caller of the transaction this thread is handling, while run() hands it to a binder.
thread_local const CallerIdentity* tCurrentCaller = nullptr;

// Waits until `fd` is ready for `events`.
void awaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  retryOnEintr([&] { return ::poll(&p, 1, -1); });
}

}  // namespace

struct ServiceHost::State {
  struct Client {
    Client(UniqueFd fd, CallerIdentity who) : connection(std::move(fd)), caller(who) {}
    Client(Client&&) = default;
    Client& operator=(Client&&) = default;
    // A client may have sent descriptors into its connection that would block a close here.
    ~Client() { closeSoon(std::move(connection), Holders::kOnlyUs); }

    UniqueFd connection;
    CallerIdentity caller;
  };
  // A registration sent to the manager whose answer has not come yet.
  struct Pending {
    String16 name;
    bool waitedFor;  // addService() waits for this one; run() handles the others
  };

  std::string path;
  UniqueFd manager;
  bool greeted = false;  // the manager has accepted the connection (reconnecting: not yet)
  UniqueFd epoll;
  UniqueFd stopEvent;
  UniqueFd retryTimer;  // armed while reconnecting
  bool reconnect = false;
  int retryMs = 100;

  std::map<String16, uint32_t> names;                 // registered names and their binders' handles
  std::unordered_map<uint32_t, sp<IBinder>> objects;  // every binder a client may address
  uint32_t nextHandle = 1;                            // 0 addresses nothing
  std::deque<String16> toRegister;                    // names to register again with a new manager
  std::deque<Pending> pending;                        // registrations sent, in the order sent
  std::deque<String16> contested;  // ours, but held by another user at the new manager

  std::unordered_map<int, Client> clients;
  std::unordered_map<uid_t, size_t> clientsPerUser;
  size_t maxClients = 0;
  size_t maxClientsPerUser = 0;

  bool watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  bool exempt(uid_t uid) const { return uid == 0 || uid == ::geteuid(); }

  // A connection handed over by the manager for a new client. One that cannot be taken costs
  // that client alone: closing our end tells it at once. False only when the manager broke the
  // protocol.
  bool acceptConnection(wire::Frame& frame) {
    manager::Credentials who;
    ParcelReader in(frame.payload);
    if (!frame.connection.valid() || manager::readCredentials(in, &who) != kOk) {
      return false;
    }
    if (clients.size() >= maxClients) return true;
    size_t& ofUser = clientsPerUser[who.uid];
    if (ofUser >= maxClientsPerUser && !exempt(who.uid)) return true;
    const int fd = frame.connection.get();
    if (!watch(fd)) return true;
    ++ofUser;
    clients.emplace(fd, Client(std::move(frame.connection), {who.uid, who.gid, who.pid}));
    return true;
  }

  // Closing the connection also takes it out of the epoll set: it is the only descriptor for
  // that socket in this process.
  void dropClient(int fd) {
    auto it = clients.find(fd);
    if (it == clients.end()) return;
    auto count = clientsPerUser.find(it->second.caller.uid);
    if (count != clientsPerUser.end() && --count->second == 0) clientsPerUser.erase(count);
    clients.erase(it);
  }

  void dropAllClients() {
    clients.clear();
    clientsPerUser.clear();
  }

  // Serves one frame from a client. The reply is sent without blocking: a client that does not
  // read the reply to its own request is cut off rather than allowed to stall every other.
  void serveClient(int fd) {
    auto it = clients.find(fd);
    if (it == clients.end()) return;
    wire::Frame frame;
    status_t status = wire::receiveFrame(fd, &frame, /*nonBlocking=*/true);
    if (status == kWouldBlock) return;
    const bool isRequest = frame.header.kind == wire::FrameKind::kTransaction;
    if (status == kDeadObject || status == kProtocolError || !isRequest) {
      dropClient(fd);
      return;
    }
    Parcel reply;
    if (status != kOk) {
      // Refused, but the connection is still in step: too large, or no memory or descriptors to
      // take it in. Answer with the status.
      frame.header.status = status;
    } else if (auto object = objects.find(frame.header.handle); object == objects.end()) {
      frame.header.status = kDeadObject;  // no such object here (any more)
    } else {
      sp<IBinder> binder = object->second;
      tCurrentCaller = &it->second.caller;
      frame.header.status =
          binder->sendTransaction(frame.header.code, frame.payload, &reply, frame.header.flags);
      tCurrentCaller = nullptr;
    }
    if (frame.header.flags & kFlagOneWay) return;
    wire::FrameHeader header;
    header.kind = wire::FrameKind::kReply;
    header.handle = frame.header.handle;
    header.code = frame.header.code;
    header.status = frame.header.status;
    if (reply.dataSize() > wire::kMaxPayload) {
      reply.clear();
      header.status = kTooLarge;
    }
    if (wire::sendFrame(fd, header, reply, -1, /*nonBlocking=*/true) != kOk) dropClient(fd);
  }

  // Sends a registration of `name` to the manager, to be answered in turn.
  status_t sendRegistration(const String16& name, bool waitedFor) {
    auto handle = names.find(name);
    Parcel request;
    status_t status = request.writeString16(name);
    if (status == kOk) status = request.writeUint32(handle->second);
    if (status != kOk) return status;
    wire::FrameHeader header;
    header.kind = wire::FrameKind::kTransaction;
    header.code = manager::kRegisterService;
    // The manager's socket is non-blocking: the event loop must never stall on it. Only
    // addService() waits for room, as it waits for the answer.
    while ((status = wire::sendFrame(manager.get(), header, request, -1, true)) == kWouldBlock &&
           waitedFor) {
      awaitReady(manager.get(), POLLOUT);
    }
    if (status == kOk) pending.push_back({name, waitedFor});
    return status;
  }

  // Registers the next name left over from a lost manager, one at a time: each answer sends the
  // next, so the host never waits on the manager and never floods it.
  void registerNext() {
    while (!toRegister.empty() && pending.empty()) {
      String16 name = std::move(toRegister.front());
      toRegister.pop_front();
      if (names.contains(name) && sendRegistration(name, false) != kOk) {
        managerLost();
        return;
      }
    }
  }

  // The manager's answer to the oldest registration. A name another user holds at a new manager
  // is asked for again later; one refused for any other reason is given up. False when no
  // registration was waiting: a protocol violation.
  bool takeRegistrationReply(const wire::Frame& frame, status_t* waitedStatus) {
    if (pending.empty() || frame.header.code != manager::kRegisterService) return false;
    Pending done = std::move(pending.front());
    pending.pop_front();
    if (done.waitedFor) {
      *waitedStatus = frame.header.status;
    } else if (frame.header.status == kAlreadyExists) {
      // Another user took the name while we had no manager: asked for again now and then, so
      // that it comes back to us once that user lets go, and is never lost for good.
      contested.push_back(std::move(done.name));
      armRetry(kContestedRetryMs);
    } else if (frame.header.status != kOk) {
      names.erase(done.name);  // not ours to have under this manager's rules
    }
    return true;
  }

  // Handles one frame from the manager. False when the manager has gone: it hung up, or broke
  // the protocol. A handover that this process could not take (out of descriptors or memory) is
  // lost alone, and the client that asked for it sees its connection closed.
  bool serveManager(bool blocking, status_t* waitedStatus = nullptr) {
    if (blocking) awaitReady(manager.get(), POLLIN);
    wire::Frame frame;
    status_t status = wire::receiveFrame(manager.get(), &frame, /*nonBlocking=*/true);
    if (status == kWouldBlock || status == kNoResources || status == kNoMemory) return true;
    if (status != kOk) return false;
    switch (frame.header.kind) {
      case wire::FrameKind::kConnection:
        return acceptConnection(frame);
      case wire::FrameKind::kReply: {
        status_t ignored;
        if (!takeRegistrationReply(frame, waitedStatus ? waitedStatus : &ignored)) return false;
        registerNext();
        return manager.valid();
      }
      case wire::FrameKind::kGreeting:
        if (greeted || frame.header.status != kOk) return false;  // refused: try again later
        greeted = true;
        for (const auto& entry : names) toRegister.push_back(entry.first);
        registerNext();
        return manager.valid();
      default:
        return false;
    }
  }

  void armRetry(long ms) {
    const long ns = ms * 1000000L;
    itimerspec spec{{ns / 1000000000L, ns % 1000000000L}, {ns / 1000000000L, ns % 1000000000L}};
    ::timerfd_settime(retryTimer.get(), 0, &spec, nullptr);
  }

  void managerLost() {
    manager.reset();  // closing it also takes it out of the epoll set
    greeted = false;
    pending.clear();
    toRegister.clear();
    contested.clear();  // every name is asked for again once a manager greets us
    armRetry(reconnect ? retryMs : 0);
  }

  // One attempt to reach a manager again. Only the connection is made here; its greeting and the
  // registrations that follow arrive through the event loop like everything else.
  void tryReconnect() {
    uint64_t expirations;
    [[maybe_unused]] ssize_t n = ::read(retryTimer.get(), &expirations, sizeof expirations);
    if (manager.valid()) {
      // Connected: the timer is for names someone else holds.
      if (greeted) {
        toRegister.insert(toRegister.end(), contested.begin(), contested.end());
        contested.clear();
        registerNext();
      }
      if (contested.empty() && toRegister.empty() && manager.valid()) armRetry(0);
      return;
    }
    manager = connectSeqpacket(path, nullptr, /*nonBlocking=*/true);
    if (!manager.valid()) return;
    uid_t peer;
    if (!wire::trustedManager(manager.get(), path, &peer) || !watch(manager.get())) {
      manager.reset();
      return;
    }
    armRetry(0);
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
  auto state = std::make_unique<State>();
  state->path = path;
  const size_t budget = raiseDescriptorLimit();
  state->maxClients =
      budget > 2 * kReservedDescriptors ? budget - kReservedDescriptors : budget / 2;
  state->maxClientsPerUser = state->maxClients / 4 > 0 ? state->maxClients / 4 : 1;
  // A blocking connect: when a crowd keeps the manager's backlog full, it waits for room rather
  // than fail. (Reconnecting is non-blocking, as the event loop must never wait.)
  state->manager = wire::connectToManager(path, &error);
  if (!state->manager.valid()) return failed();
  state->greeted = true;
  state->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  state->stopEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->retryTimer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!state->epoll.valid() || !state->stopEvent.valid() || !state->retryTimer.valid() ||
      !state->watch(state->manager.get()) || !state->watch(state->stopEvent.get()) ||
      !state->watch(state->retryTimer.get())) {
    error = posixError("cannot make the host's event loop", errno);
    return failed();
  }
  if (status) *status = kOk;
  return std::unique_ptr<ServiceHost>(new ServiceHost(std::move(state)));
}

ServiceHost::ServiceHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

ServiceHost::~ServiceHost() = default;

status_t ServiceHost::addService(const String16& name, const sp<IBinder>& binder) {
  State& s = *state_;
  if (!binder || name.empty() || name.size() > kMaxServiceNameLength) return kBadValue;
  if (!s.manager.valid() || !s.greeted) return kDeadObject;
  // The binder is in place under its handle before any client can learn the handle.
  auto known = s.names.find(name);
  const bool isNew = known == s.names.end();
  const uint32_t handle = isNew ? s.nextHandle++ : known->second;
  sp<IBinder> previous = isNew ? nullptr : s.objects[handle];
  s.names[name] = handle;
  s.objects[handle] = binder;

  status_t status = s.sendRegistration(name, true);
  status_t answer = kDeadObject;
  if (status == kOk) {
    // Waits for this registration's answer, taking what comes before it: connections for new
    // clients, and answers to registrations sent earlier.
    const auto waiting = [&] {
      for (const State::Pending& p : s.pending) {
        if (p.waitedFor) return true;
      }
      return false;
    };
    while (waiting()) {
      if (!s.serveManager(/*blocking=*/true, &answer)) {
        s.managerLost();
        answer = kDeadObject;
        break;
      }
    }
  }
  status = status == kOk ? answer : status;
  if (status != kOk) {
    if (isNew) {
      s.names.erase(name);
      s.objects.erase(handle);
    } else {
      s.objects[handle] = previous;
    }
  }
  return status;
}

status_t ServiceHost::run() {
  State& s = *state_;
  epoll_event events[32];
  for (;;) {
    int count = retryOnEintr([&] { return ::epoll_wait(s.epoll.get(), events, 32, -1); });
    if (count < 0) return statusFromErrno(errno);
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == s.stopEvent.get()) {
        uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
        return kOk;
      }
      if (fd == s.manager.get()) {
        if (s.serveManager(/*blocking=*/false)) continue;
        s.managerLost();
        if (s.reconnect) continue;
        // Without a manager the host is gone for good: its clients learn it at once rather
        // than waiting on connections nobody serves.
        s.dropAllClients();
        return kDeadObject;
      }
      if (fd == s.retryTimer.get()) {
        s.tryReconnect();
        continue;
      }
      s.serveClient(fd);
    }
  }
}

void ServiceHost::setReconnect(bool reconnect, int retryMs) {
  state_->reconnect = reconnect;
  state_->retryMs = retryMs > 0 ? retryMs : 100;
}

void ServiceHost::setMaxConnectionsPerUser(size_t count) {
  state_->maxClientsPerUser = count > 0 ? count : 1;
}

void ServiceHost::stop() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->stopEvent.get(), &one, sizeof one);
}

std::optional<CallerIdentity> ServiceHost::callingIdentity() {
  if (!tCurrentCaller) return std::nullopt;
  return *tCurrentCaller;
}

}  // namespace ovix
