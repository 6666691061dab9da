#include "host/host_pool.h"

#include <algorithm>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "wire/descriptor_reaper.h"
#include "wire/descriptors.h"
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
constexpr uint64_t kTidyId = 5;
constexpr uint64_t kWorkId = 6;
constexpr uint64_t kFirstClient = 16;

// How long a thread of the pool waits for work before it ends (while others wait too).
constexpr int kIdleMs = 10000;

thread_local const Credentials* tCurrentCaller = nullptr;

HostLimits limitsForBudget(size_t budget) {
  const size_t reserve = descriptorReserve(kReservedDescriptors);
  HostLimits limits;
  limits.connections = budget > 2 * reserve ? budget - reserve : budget / 2;
  limits.connectionsPerUser = limits.connections / 4 > 0 ? limits.connections / 4 : 1;
  return limits;
}

// A user's calls run on at most a quarter of the pool, and all users' but root's and the host's
// own on three quarters: the rest is theirs.
Scheduler::Shares sharesOf(size_t threads) {
  return {threads, std::max<size_t>(threads / 4, 1), std::max<size_t>(threads * 3 / 4, 1)};
}

}  // namespace

size_t HostPool::defaultThreads() {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(4 * cores, 16, 256);
}

const Credentials* HostPool::currentCaller() {
  return tCurrentCaller;
}

HostPool::HostPool(size_t budget)
    : registration_(poller_, kManagerId, kTimerId,
                    [this](OwnedSocket connection, const Credentials& who, uint8_t version) {
                      clients_->admit(std::move(connection), who, version);
                    }),
      clients_(std::make_shared<HostClients>(
          poller_, limitsForBudget(budget), ::geteuid(), kFirstClient,
          [this](uint32_t handle) -> sp<IBinder> {
            auto object = objects_.find(handle);
            return object == objects_.end() ? nullptr : object->second;
          },
          sharesOf(defaultThreads()))),
      maxThreads_(defaultThreads()) {
  dispatcher_ = [this](const sp<IBinder>& binder, const wire::Frame& request,
                       const Credentials& caller,
                       Parcel* reply) { return dispatch(binder, request, caller, reply); };
  clients_->setHelp([this](const Deadline& end, Waiter& waiter) { help(end, waiter); });
  clients_->setOnUntidy([this] { tidyEvent_.wake(); });
  clients_->setOnRunnable([this] { offer(); });
  // Calls may come back to this process: its threads' calls carry chains worth hearing of.
  chain::servesCalls();
}

HostPool::~HostPool() = default;

bool HostPool::valid() const {
  return poller_.valid() && stopEvent_.valid() && tidyEvent_.valid() && workEvent_.valid() &&
         registration_.valid();
}

status_t HostPool::connect(const std::string& path, PosixError* error) {
  if (!valid() || !poller_.add(stopEvent_.fd(), kStopId, EPOLLIN) ||
      !poller_.add(tidyEvent_.fd(), kTidyId, EPOLLIN) ||
      !poller_.add(workEvent_.fd(), kWorkId, EPOLLIN)) {
    *error = posixError("cannot make the host's event loop", errno);
    return error->status;
  }
  const WakeEvent* closed = peersMayPassDescriptors() ? closesDone() : nullptr;
  if (closed && !poller_.add(closed->fd(), kClosesId, EPOLLIN)) {
    *error = posixError("cannot make the host's event loop", errno);
    return error->status;
  }
  return registration_.connect(path, error);
}

status_t HostPool::addService(const String16& name, const sp<IBinder>& binder) {
  // The pool waits while the manager answers: a registration is one round trip to it.
  const HostClients::Locked locked(*clients_);
  if (!registration_.ready()) return kDeadObject;
  // The binder is in place under its handle before any client can learn the handle.
  auto known = registration_.names().find(name);
  const bool isNew = known == registration_.names().end();
  const uint32_t handle = isNew ? nextHandle_++ : known->second;
  sp<IBinder> previous = isNew ? nullptr : objects_[handle];
  objects_[handle] = binder;
  const status_t status = registration_.add(name, handle);
  if (status != kOk) {
    if (isNew) {
      registration_.forget(name);
      objects_.erase(handle);
    } else {
      objects_[handle] = previous;
    }
  }
  return status;
}

status_t HostPool::run() {
  std::unique_lock lock(clients_->mutex());
  if (running_) return kInvalidOperation;
  running_ = true;
  stopping_ = false;
  ++threads_;
  lock.unlock();
  serve(/*first=*/true);
  lock.lock();
  // Every thread sees the stop and ends once its call has; what was read and not run is dropped
  // with the connections, or stays queued for the next run().
  ended_.wait(lock, [&] { return threads_ == 0; });
  stopEvent_.clear();
  running_ = false;
  if (!managerGone_) return kOk;
  // Without a manager the host is gone for good: its clients learn it at once rather than
  // waiting on connections nobody serves.
  clients_->closeAll();
  aftermath(lock);
  return kDeadObject;
}

void HostPool::serve(bool first) {
  const Helping::Scope helping(this);
  std::unique_lock lock(clients_->mutex());
  for (;;) {
    aftermath(lock);
    if (stopping_) break;
    if (std::optional<HostClients::Call> call = clients_->next()) {
      // Away from the poller for a while: somebody else waits on it, and takes what else may run.
      grow();
      if (idle_ > 0 && clients_->runnable()) workEvent_.wake();
      clients_->run(*call, lock, dispatcher_);
      continue;
    }
    ++idle_;
    lock.unlock();
    epoll_event events[16];
    const int count = poller_.wait(events, 16, first ? -1 : kIdleMs);
    lock.lock();
    --idle_;
    // Past its while without work, a thread other than run()'s ends, when another waits.
    if (count == 0 && !first && idle_ > 0) break;
    if (count > 0) handle(events, count);
  }
  --threads_;
  ended_.notify_all();
}

void HostPool::handle(const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    const uint64_t id = events[i].data.u64;
    if (id == kStopId) {
      stopping_ = true;  // left set: every thread sees it
    } else if (id == kManagerId) {
      if (registration_.onManagerEvent(events[i].events)) continue;
      registration_.lost();
      if (!registration_.reconnects()) {
        managerGone_ = true;
        stopping_ = true;
        stopEvent_.wake();
      }
    } else if (id == kTimerId) {
      registration_.onTimer();
    } else if (id == kTidyId) {
      tidyEvent_.clear();
    } else if (id == kWorkId) {
      workEvent_.clear();  // the thread that took it looks for work next
    } else if (id == kClosesId) {
      closesDone()->clear();
      clients_->recheck();
    } else {
      clients_->handle(id, events[i].events, dispatcher_);
    }
  }
  // Once a turn, and only where releases wait: a client that makes one wait on every event must
  // not make every turn walk every connection.
  if (clients_->untidy()) clients_->tidyObjects();
}

void HostPool::grow() {
  if (idle_ > 0 || stopping_) return;
  if (threads_ < maxThreads_) {
    ++threads_;
    std::thread([this] { serve(/*first=*/false); }).detach();
    return;
  }
  // None more may start: a thread that waits for a reply reads meanwhile.
  if (!helpers_.empty()) helpers_.back()->wake();
}

void HostPool::offer() {
  if (stopping_ || !clients_->runnable()) return;
  if (idle_ > 0) {
    workEvent_.wake();
    return;
  }
  grow();
}

void HostPool::help(const Deadline& end, Waiter& waiter) {
  std::unique_lock<std::mutex>& lock = *HostClients::held();
  lock.unlock();
  Helping::wait(this, waiter, end);
  lock.lock();
}

int HostPool::start(Waiter& waiter) {
  const HostClients::Locked locked(*clients_);
  if (idle_ > 0 || watcher_) {
    helpers_.push_back(&waiter);
    return -1;
  }
  watcher_ = &waiter;
  return poller_.descriptor();
}

void HostPool::finish(Waiter& waiter, bool readable) {
  const HostClients::Locked locked(*clients_);
  if (watcher_ != &waiter) {
    std::erase(helpers_, &waiter);
    return;
  }
  epoll_event events[16];
  const int count = readable ? poller_.wait(events, 16, 0) : 0;
  watcher_ = nullptr;
  if (count > 0) handle(events, count);
  offer();
  // Nobody waits on the poller now: another waiting thread takes the watch over.
  if (idle_ == 0 && !watcher_ && !helpers_.empty()) helpers_.back()->wake();
}

void HostPool::aftermath(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> left = clients_->takeAftermath();
  if (left.empty()) return;
  lock.unlock();
  for (auto& told : left) told();
  left.clear();
  lock.lock();
}

status_t HostPool::dispatch(const sp<IBinder>& binder, const wire::Frame& request,
                            const Credentials& caller, Parcel* reply) {
  const Credentials* outer = tCurrentCaller;
  tCurrentCaller = &caller;
  const status_t status =
      binder->sendTransaction(request.header.code, request.payload, reply, request.header.flags);
  tCurrentCaller = outer;
  return status;
}

void HostPool::setReconnect(bool reconnect, int retryMs) {
  const HostClients::Locked locked(*clients_);
  registration_.setReconnect(reconnect, retryMs);
}

void HostPool::setMaxConnectionsPerUser(size_t count) {
  const HostClients::Locked locked(*clients_);
  clients_->setConnectionsPerUser(count > 0 ? count : 1);
}

void HostPool::setMaxThreads(size_t count) {
  const HostClients::Locked locked(*clients_);
  maxThreads_ = count > 0 ? count : 1;
  clients_->setShares(sharesOf(maxThreads_));
}

void HostPool::takeCallsAtOnce(const sp<IBinder>& object, bool atOnce) {
  const HostClients::Locked locked(*clients_);
  clients_->setAtOnce(object.get(), atOnce);
}

}  // namespace ovix
