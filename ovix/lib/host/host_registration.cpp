#include "host/host_registration.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "wire/manager_connection.h"
#include "wire/manager_protocol.h"

namespace ovix {
namespace {

// How often a name that another user took meanwhile is asked for again.
constexpr long kContestedRetryMs = 1000;

// How long a reconnecting host's connect waits for room in a full backlog before it tries again.
constexpr int kWaitForRoomMs = 250;

// Makes the retry timer `timer` fire at once, then every `periodMs` as before.
void fireTimerSoon(int timer, long periodMs) {
  const long ns = periodMs * 1000000L;
  const itimerspec spec{{ns / 1000000000L, ns % 1000000000L}, {0, 1}};
  ::timerfd_settime(timer, 0, &spec, nullptr);
}

void awaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  retryOnEintr([&] { return ::poll(&p, 1, -1); });
}

}  // namespace

HostRegistration::HostRegistration(Poller& poller, uint64_t managerId, uint64_t timerId,
                                   OnHandover onHandover)
    : poller_(poller),
      managerId_(managerId),
      timerId_(timerId),
      onHandover_(std::move(onHandover)),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (timer_.valid() && !poller_.add(timer_.get(), timerId_, EPOLLIN)) timer_.reset();
}

status_t HostRegistration::connect(const std::string& path, PosixError* error) {
  // A blocking connect: when a crowd keeps the manager's backlog full, it waits for room rather
  // than fail. (Reconnecting is non-blocking, as the event loop must never wait.)
  uint8_t version = wire::kVersion3;
  UniqueFd manager = wire::connectToManager(path, error, wire::kGreetingTimeoutMs, &version);
  if (!manager.valid()) return error->status;
  if (!adopt(std::move(manager), path, version)) {
    *error = posixError("cannot watch the manager's connection", errno);
    return error->status;
  }
  return kOk;
}

bool HostRegistration::adopt(UniqueFd manager, const std::string& path, uint8_t version) {
  path_ = path;
  version_ = version;
  manager_ = std::move(manager);
  reader_ = wire::FrameReader(wire::Descriptors::kFromManager);
  greeted_ = true;
  if (poller_.add(manager_.get(), managerId_, EPOLLIN)) return true;
  manager_.reset();
  return false;
}

status_t HostRegistration::sendRegistration(const String16& name, bool waitedFor) {
  Parcel request;
  status_t status = request.writeString16(name);
  if (status == kOk) status = request.writeUint32(names_.at(name));
  if (status != kOk) return status;
  wire::FrameHeader header;
  header.version = version_;
  header.kind = wire::FrameKind::kTransaction;
  header.code = manager::kRegisterService;
  if (version_ >= wire::kVersion4) {
    if (nextId_ == 0) nextId_ = 1;  // 0 answers nothing
    header.id = nextId_++;
  }
  // The manager's socket is non-blocking: the event loop must never stall on it. Only add()
  // waits for room, as it waits for the answer.
  while ((status = wire::sendFrame(manager_.get(), header, request, -1, true)) == kWouldBlock &&
         waitedFor) {
    awaitReady(manager_.get(), POLLOUT);
  }
  if (status == kOk) pending_.push_back({name, waitedFor});
  return status;
}

void HostRegistration::registerNext() {
  while (!toRegister_.empty() && pending_.empty()) {
    const String16& name = toRegister_.front();
    if (!names_.contains(name)) {
      toRegister_.pop_front();
      continue;
    }
    const status_t status = sendRegistration(name, false);
    if (status == kWouldBlock) {
      // A full socket is no lost manager: the name goes once there is room (unless the loop
      // cannot be told when, which leaves the connection no use).
      if (!watchForRoom(true)) lost();
      return;
    }
    if (status != kOk) return lost();
    toRegister_.pop_front();
  }
}

bool HostRegistration::watchForRoom(bool on) {
  if (waitingForRoom_ == on || !manager_.valid()) return true;
  if (!poller_.modify(manager_.get(), managerId_, EPOLLIN | (on ? EPOLLOUT : 0u))) return false;
  waitingForRoom_ = on;
  return true;
}

bool HostRegistration::takeReply(const wire::Frame& frame, status_t* waitedStatus) {
  if (pending_.empty() || frame.header.code != manager::kRegisterService) return false;
  Pending done = std::move(pending_.front());
  pending_.pop_front();
  if (done.waitedFor) {
    *waitedStatus = frame.header.status;
  } else if (frame.header.status == kAlreadyExists) {
    // Another user took the name while we had no manager: asked for again now and then, so that
    // it comes back to us once that user lets go, and is never lost for good.
    contested_.push_back(std::move(done.name));
    armRetry(kContestedRetryMs);
  } else if (frame.header.status != kOk) {
    names_.erase(done.name);  // not ours to have under this manager's rules
  }
  return true;
}

bool HostRegistration::serve(bool blocking, status_t* waitedStatus) {
  if (blocking) awaitReady(manager_.get(), POLLIN);
  wire::Frame frame;
  const status_t status = reader_.read(manager_.get(), &frame, /*nonBlocking=*/true);
  if (status == kWouldBlock || status == kPending || status == kNoResources ||
      status == kNoMemory) {
    return true;
  }
  if (status != kOk) return false;
  switch (frame.header.kind) {
    case wire::FrameKind::kConnection: {
      Credentials who;
      ParcelReader in(frame.payload);
      if (!frame.connection.valid() || manager::readCredentials(in, &who) != kOk) return false;
      // In version 4 the manager says which version the connection speaks.
      uint32_t version = wire::kVersion3;
      if (version_ >= wire::kVersion4 && in.readUint32(&version) != kOk) return false;
      if (version != wire::kVersion3 && version != wire::kVersion4) return false;
      onHandover_(std::move(frame.connection), who, static_cast<uint8_t>(version));
      return true;
    }
    case wire::FrameKind::kReply: {
      status_t ignored;
      if (!takeReply(frame, waitedStatus ? waitedStatus : &ignored)) return false;
      registerNext();
      return manager_.valid();
    }
    case wire::FrameKind::kGreeting: {
      // Refused, or of no version of ours: tried again later (a manager may be upgraded).
      wire::Versions versions;
      if (greeted_ || frame.header.status != kOk || !wire::readVersions(frame.payload, &versions) ||
          wire::chooseVersion(versions) == 0) {
        return false;
      }
      greeted_ = true;
      version_ = wire::chooseVersion(versions);
      for (const auto& entry : names_) toRegister_.push_back(entry.first);
      registerNext();
      return manager_.valid();
    }
    default:
      return false;
  }
}

status_t HostRegistration::add(const String16& name, uint32_t handle) {
  if (!ready()) return kDeadObject;
  names_[name] = handle;
  status_t status = sendRegistration(name, true);
  if (status != kOk) return status;
  // Waits for this registration's answer, taking what comes before it: connections for new
  // clients, and answers to registrations sent earlier.
  const auto waiting = [&] {
    for (const Pending& p : pending_) {
      if (p.waitedFor) return true;
    }
    return false;
  };
  status_t answer = kDeadObject;
  while (waiting()) {
    if (!serve(/*blocking=*/true, &answer)) {
      lost();
      return kDeadObject;
    }
  }
  return answer;
}

bool HostRegistration::onManagerEvent(uint32_t events) {
  if (events & EPOLLOUT) {
    if (!watchForRoom(false)) return false;  // it would report room for ever
    registerNext();
    if (!manager_.valid()) return false;
  }
  if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return true;
  return serve(/*blocking=*/false, nullptr);
}

void HostRegistration::armRetry(long ms) {
  const long ns = ms * 1000000L;
  itimerspec spec{{ns / 1000000000L, ns % 1000000000L}, {ns / 1000000000L, ns % 1000000000L}};
  ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
}

void HostRegistration::lost() {
  if (manager_.valid()) poller_.remove(manager_.get());
  manager_.reset();
  greeted_ = false;
  waitingForRoom_ = false;
  pending_.clear();
  toRegister_.clear();
  contested_.clear();  // every name is asked for again once a manager greets us
  armRetry(reconnect_ ? retryMs_ : 0);
}

void HostRegistration::onTimer() {
  uint64_t expirations;
  [[maybe_unused]] ssize_t n = ::read(timer_.get(), &expirations, sizeof expirations);
  if (manager_.valid()) {
    // Connected: the timer is for names someone else holds.
    if (greeted_) {
      toRegister_.insert(toRegister_.end(), contested_.begin(), contested_.end());
      contested_.clear();
      registerNext();
    }
    if (contested_.empty() && toRegister_.empty() && manager_.valid()) armRetry(0);
    return;
  }
  // A connect that waited for room (below) has ended: taken as one made here.
  std::optional<UniqueFd> waited = waiting_.take();
  if (!waited && waiting_.running()) return;
  UniqueFd manager;
  if (waited && waited->valid()) {
    manager = std::move(*waited);
  } else {
    PosixError error;
    manager = connectSeqpacket(path_, &error, /*nonBlocking=*/true);
    if (!manager.valid() && error.number == EAGAIN) {
      // The backlog is full: a crowd of connects would win every draw of one non-blocking try
      // a retry period, so a connect waits its turn in the kernel, off this thread, and wakes
      // the loop when it ends.
      // Without a thread, the next retry tries again.
      const long retryMs = retryMs_;
      [[maybe_unused]] const bool started = waiting_.start(
          path_, kWaitForRoomMs, [this, retryMs] { fireTimerSoon(timer_.get(), retryMs); });
      return;
    }
  }
  if (!manager.valid() || !wire::distrustOfPeer(manager.get(), path_).empty()) return;
  // Its greeting and the registrations that follow come through the event loop.
  if (!poller_.add(manager.get(), managerId_, EPOLLIN)) return;
  manager_ = std::move(manager);
  reader_ = wire::FrameReader(wire::Descriptors::kFromManager);
  armRetry(0);
}

void HostRegistration::setReconnect(bool reconnect, int retryMs) {
  reconnect_ = reconnect;
  retryMs_ = retryMs > 0 ? retryMs : 100;
}

}  // namespace ovix
