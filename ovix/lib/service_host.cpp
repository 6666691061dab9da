#include <ovix/service_host.h>

#include <map>
#include <unordered_map>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <ovix/service_manager.h>

#include "frame.h"
#include "manager_protocol.h"
#include "socket.h"

namespace ovix {

struct ServiceHost::State {
  struct Client {
    UniqueFd connection;
    sp<IBinder> binder;
  };

  std::string path;
  UniqueFd manager;
  UniqueFd epoll;
  UniqueFd stopEvent;
  UniqueFd retryTimer;  // armed while reconnecting
  bool reconnect = false;
  int retryMs = 100;
  std::map<String16, sp<IBinder>> services;
  std::unordered_map<int, Client> clients;

  bool watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  }

  // A connection handed over by the manager for one of our services.
  void acceptConnection(wire::Frame& frame) {
    String16 name;
    if (!frame.connection.valid() || frame.payload.readString16(&name) != kOk) return;
    auto service = services.find(name);
    if (service == services.end()) return;  // unregistered meanwhile: the client sees it closed
    const int fd = frame.connection.get();
    if (!watch(fd)) return;
    clients[fd] = Client{std::move(frame.connection), service->second};
  }

  // Closing the connection also takes it out of the epoll set: it is the only descriptor for
  // that socket in this process.
  void dropClient(int fd) { clients.erase(fd); }

  // Serves one frame from a client. The reply is sent without blocking: a client that does not
  // read the reply to its own request is cut off rather than allowed to stall every other.
  void serveClient(int fd) {
    auto it = clients.find(fd);
    if (it == clients.end()) return;
    wire::Frame frame;
    status_t status = wire::receiveFrame(fd, &frame, /*nonBlocking=*/true);
    if (status == kWouldBlock) return;
    const bool isRequest = frame.header.kind == wire::FrameKind::kTransaction;
    Parcel reply;
    if (status == kTooLarge && isRequest) {
      status = kOk;  // refused, but the connection is still in step: answer with the status
      frame.header.status = kTooLarge;
    } else if (status != kOk || !isRequest) {
      dropClient(fd);
      return;
    } else {
      sp<IBinder> binder = it->second.binder;
      frame.header.status =
          binder->sendTransaction(frame.header.code, frame.payload, &reply, frame.header.flags);
    }
    if (frame.header.flags & kFlagOneWay) return;
    wire::FrameHeader header;
    header.kind = wire::FrameKind::kReply;
    header.code = frame.header.code;
    header.status = frame.header.status;
    if (reply.dataSize() > wire::kMaxPayload) {
      reply.clear();
      header.status = kTooLarge;
    }
    if (wire::sendFrame(fd, header, reply, -1, /*nonBlocking=*/true) != kOk) dropClient(fd);
  }

  // Asks the manager for `name` and waits for the answer, taking in the connections that arrive
  // meanwhile.
  status_t registerName(const String16& name) {
    Parcel request;
    request.writeString16(name);
    wire::FrameHeader header;
    header.kind = wire::FrameKind::kTransaction;
    header.code = manager::kRegisterService;
    status_t status = wire::sendFrame(manager.get(), header, request);
    while (status == kOk) {
      wire::Frame frame;
      status = wire::receiveFrame(manager.get(), &frame);
      if (status != kOk) break;
      if (frame.header.kind == wire::FrameKind::kReply) return frame.header.status;
      if (frame.header.kind == wire::FrameKind::kConnection) acceptConnection(frame);
    }
    return status;
  }

  void armRetry(bool on) {
    const long ns = on ? retryMs * 1000000L : 0;
    itimerspec spec{{ns / 1000000000L, ns % 1000000000L}, {ns / 1000000000L, ns % 1000000000L}};
    ::timerfd_settime(retryTimer.get(), 0, &spec, nullptr);
  }

  // One attempt to find a manager again and register every name with it.
  void tryReconnect() {
    uint64_t expirations;
    [[maybe_unused]] ssize_t n = ::read(retryTimer.get(), &expirations, sizeof expirations);
    manager = connectSeqpacket(path);
    if (!manager.valid()) return;
    for (auto it = services.begin(); it != services.end();) {
      status_t status = registerName(it->first);
      if (status == kDeadObject) {  // gone again: try later
        manager.reset();
        return;
      }
      it = status == kOk ? std::next(it) : services.erase(it);
    }
    watch(manager.get());
    armRetry(false);
  }

  // Handles one frame from the manager; false when the manager has gone.
  bool serveManager() {
    wire::Frame frame;
    status_t status = wire::receiveFrame(manager.get(), &frame);
    if (status != kOk) return false;
    if (frame.header.kind == wire::FrameKind::kConnection) acceptConnection(frame);
    return true;
  }
};

std::unique_ptr<ServiceHost> ServiceHost::connect(const std::string& path, status_t* status) {
  status_t ignored;
  status_t& result = status ? *status : ignored;
  auto state = std::make_unique<State>();
  state->path = path;
  state->manager = connectSeqpacket(path, &result);
  if (!state->manager.valid()) return nullptr;
  state->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  state->stopEvent.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->retryTimer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!state->epoll.valid() || !state->stopEvent.valid() || !state->retryTimer.valid() ||
      !state->watch(state->manager.get()) || !state->watch(state->stopEvent.get()) ||
      !state->watch(state->retryTimer.get())) {
    result = statusFromErrno(errno);
    return nullptr;
  }
  result = kOk;
  return std::unique_ptr<ServiceHost>(new ServiceHost(std::move(state)));
}

ServiceHost::ServiceHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

ServiceHost::~ServiceHost() = default;

status_t ServiceHost::addService(const String16& name, const sp<IBinder>& binder) {
  if (!binder || name.empty() || name.size() > kMaxServiceNameLength) return kBadValue;
  if (!state_->manager.valid()) return kDeadObject;
  // The binder is in place before the manager can hand out a connection to it.
  sp<IBinder> previous = state_->services[name];
  state_->services[name] = binder;
  status_t status = state_->registerName(name);
  if (status != kOk) {
    if (previous) {
      state_->services[name] = previous;
    } else {
      state_->services.erase(name);
    }
  }
  return status;
}

status_t ServiceHost::run() {
  epoll_event events[32];
  for (;;) {
    int count = retryOnEintr([&] { return ::epoll_wait(state_->epoll.get(), events, 32, -1); });
    if (count < 0) return statusFromErrno(errno);
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == state_->stopEvent.get()) {
        uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
        return kOk;
      }
      if (fd == state_->manager.get()) {
        if (!state_->serveManager()) {
          state_->manager.reset();  // closing it also takes it out of the epoll set
          if (state_->reconnect) {
            state_->armRetry(true);
            continue;
          }
          // Without a manager the host is gone for good: its clients learn it at once rather
          // than waiting on connections nobody serves.
          state_->clients.clear();
          return kDeadObject;
        }
        continue;
      }
      if (fd == state_->retryTimer.get()) {
        state_->tryReconnect();
        continue;
      }
      state_->serveClient(fd);
    }
  }
}

void ServiceHost::setReconnect(bool reconnect, int retryMs) {
  state_->reconnect = reconnect;
  state_->retryMs = retryMs > 0 ? retryMs : 100;
}

void ServiceHost::stop() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->stopEvent.get(), &one, sizeof one);
}

}  // namespace ovix
