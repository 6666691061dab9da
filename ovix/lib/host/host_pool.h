// A host's event loop and its pool of serving threads (what ServiceHost is made of).
//
// Every thread of the pool waits on one poller. The client connections on it report one event
// to one thread at a time (one shot): the thread that takes an event reads what came, with the
// host's lock held, and a call it reads that may run now (scheduler.h) it runs there and then,
// without the lock, and answers: a lone call never changes threads. Before it goes to run a call,
// a thread that leaves nobody waiting on the poller starts one more (up to the pool's most), so
// that the next call is read while this one runs; a thread that has waited a while for work while
// others wait too ends, down to the one that called run().
//
// A thread that waits for the reply to a call of its own (to a client's object, or to another
// host) serves the calls of its chain that come back meanwhile (chain.h), and reads the host's
// connections itself when no thread of the pool waits on the poller, so that a pool all of whose
// threads wait still hears their replies.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <ovix/binder.h>
#include <ovix/credentials.h>

#include "connection/chain.h"
#include "host/host_clients.h"
#include "host/host_registration.h"
#include "wake_event.h"
#include "wire/poller.h"

namespace ovix {

class HostPool : public Helping {
 public:
  // The most threads that serve calls at once, by default: several a core, as calls often wait
  // on something else, and at least enough for calls that sleep.
  static size_t defaultThreads();

  explicit HostPool(size_t descriptorBudget);
  ~HostPool();
  HostPool(const HostPool&) = delete;
  HostPool& operator=(const HostPool&) = delete;

  // Whether the loop could be made (errno says why not).
  bool valid() const;
  status_t connect(const std::string& path, PosixError* error);
  status_t addService(const String16& name, const sp<IBinder>& binder);
  // Serves on the calling thread and the pool's until stop(): kOk; kDeadObject when the manager
  // went away for good; kInvalidOperation when it runs already.
  status_t run();
  void stop() { stopEvent_.wake(); }
  void setReconnect(bool reconnect, int retryMs);
  void setMaxConnectionsPerUser(size_t count);
  void setMaxThreads(size_t count);
  void takeCallsAtOnce(const sp<IBinder>& object, bool atOnce);

  // The caller of the transaction this thread serves, or null.
  static const Credentials* currentCaller();

 private:
  // A thread of the pool, until the host stops (or it has waited long enough for work).
  void serve(bool first);
  // With the lock held: handles the events a thread took from the poller.
  void handle(const epoll_event* events, int count);
  // With the lock held: a thread more when none waits on the poller and work or reading waits.
  void grow();
  // With the lock held, from a thread that will not take it itself: work that may run now goes to
  // a thread of the pool (an idle one woken, or one more).
  void offer();
  // HostClients::Help: a waiting thread reads, or waits to be woken.
  void help(const Deadline& end, Waiter& waiter);
  int start(Waiter& waiter) override;
  void finish(Waiter& waiter, bool readable) override;
  // With the lock held, let go while they run: death notices and the like of connections gone.
  void aftermath(std::unique_lock<std::mutex>& lock);
  status_t dispatch(const sp<IBinder>& binder, const wire::Frame& request,
                    const Credentials& caller, Parcel* reply);

  Poller poller_;
  WakeEvent stopEvent_;  // level-triggered and left set: every thread of the pool sees it
  WakeEvent tidyEvent_;  // releases wait to be sent
  WakeEvent workEvent_;  // calls may run that no thread is about to take
  HostRegistration registration_;
  std::shared_ptr<HostClients> clients_;
  HostClients::Dispatch dispatcher_;
  std::unordered_map<uint32_t, sp<IBinder>> objects_;  // every binder a client may address
  uint32_t nextHandle_ = 1;                             // 0 addresses nothing
  // The pool, with the host's lock.
  size_t maxThreads_;
  size_t threads_ = 0;   // in serve()
  size_t idle_ = 0;      // of them, waiting on the poller
  Waiter* watcher_ = nullptr;      // a waiting thread that watches the poller
  std::vector<Waiter*> helpers_;  // waiting threads that could
  std::condition_variable ended_;  // a thread left serve()
  bool running_ = false;
  bool stopping_ = false;
  bool managerGone_ = false;  // for good: the host does not reconnect
};

}  // namespace ovix
