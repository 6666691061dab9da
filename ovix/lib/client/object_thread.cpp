#include "client/object_thread.h"

#include <atomic>
#include <thread>

#include <pthread.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "connection/remote_binder.h"
#include "wire/socket.h"

namespace ovix {
namespace {

constexpr uint64_t kWakeId = 0;
constexpr uint32_t kWatching = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

std::thread::id gThreadId;

}  // namespace

ObjectThread& ObjectThread::get() {
  // Never destroyed: the thread serves until the process ends, and nothing at exit waits for it.
  // A child forked from a process that had one has no such thread: it starts its own.
  static std::atomic<ObjectThread*> thread{nullptr};
  static std::mutex mutex;
  ObjectThread* current = thread.load(std::memory_order_acquire);
  if (current) return *current;
  std::lock_guard lock(mutex);
  if (!thread.load()) {
    [[maybe_unused]] static const int forgetInChild =
        ::pthread_atfork(nullptr, nullptr, [] { thread.store(nullptr); });
    thread.store(new ObjectThread(), std::memory_order_release);
  }
  return *thread.load();
}

ObjectThread::ObjectThread()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeId;
  if (epoll_.valid() && wake_.valid()) {
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake) != 0) wake_.reset();
  }
  std::thread thread([this] { run(); });
  gThreadId = thread.get_id();
  thread.detach();
}

bool ObjectThread::onThread() const {
  return std::this_thread::get_id() == gThreadId;
}

uint64_t ObjectThread::watch(int fd, std::weak_ptr<HostConnection> connection) {
  std::lock_guard lock(mutex_);
  const uint64_t id = nextId_++;
  epoll_event event{};
  event.events = kWatching;
  event.data.u64 = id;
  if (!epoll_.valid() || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  watched_.emplace(id, std::move(connection));
  return id;
}

void ObjectThread::rearm(uint64_t id, int fd) {
  epoll_event event{};
  event.events = kWatching;
  event.data.u64 = id;
  // Fails only for a descriptor already forgotten.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
}

void ObjectThread::disarm(uint64_t id, int fd) {
  epoll_event event{};
  event.data.u64 = id;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
}

void ObjectThread::forget(uint64_t id, int fd) {
  std::lock_guard lock(mutex_);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(id);
}

void ObjectThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void ObjectThread::run() {
  epoll_event events[16];
  for (;;) {
    const int count = retryOnEintr([&] { return ::epoll_wait(epoll_.get(), events, 16, -1); });
    if (count < 0) return;
    for (int i = 0; i < count; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &value, sizeof value);
        std::deque<std::function<void()>> tasks;
        {
          std::lock_guard lock(mutex_);
          tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
        continue;
      }
      std::shared_ptr<HostConnection> connection;
      {
        std::lock_guard lock(mutex_);
        auto it = watched_.find(id);
        if (it != watched_.end()) connection = it->second.lock();
      }
      if (connection) connection->serveWaiting();
    }
  }
}

}  // namespace ovix
