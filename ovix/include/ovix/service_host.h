// The serving side: a process that offers binders to others under names.
//
//   auto host = ServiceHost::connect(serviceManagerPath(), &status);
//   host->addService(String16("demo.echo"), sp<EchoService>::make());
//   host->run();  // serves until stop() is called, through restarts of the manager
//
// A host keeps one connection to the service manager. The first time a client process looks up
// one of the host's names, the manager hands the host a connection to that client, with the
// client's credentials as the kernel gave them to the manager; every later lookup by that client
// of any of the host's names reuses it. run() serves transactions on all of them, on a pool of
// threads, each addressed to one binder by the handle the host gave it. When the host's
// connection to the manager closes, the manager drops every name the host registered.
//
// Threads. The pool grows by a thread when every thread is busy and a call waits, up to
// setMaxThreads(), and shrinks again when threads have had nothing to do for 10 seconds. The
// thread that reads a call runs it, so a lone call never changes threads.
//
// Who runs at once. Each binder takes one call at a time, unless takeCallsAtOnce() says it may
// take them at once: a service written for one thread stays correct as long as its binders share
// no state unguarded. setMaxThreads(1) serves one call at a time in all. While a call waits for
// the reply to a call of its own, its binder may be called again by others (as in a host of one
// thread, which serves on meanwhile).
//
// Order. First in, first out within one connection; round-robin between connections, so that one
// client's burst cannot starve another. One-way calls from one client to one binder run one at a
// time in the order sent, even on a binder that takes calls at once, and a two-way call from that
// client to that binder waits behind them.
//
// Chains. A call made while serving a call belongs to the served call's chain. A thread that
// waits for its reply serves the calls of its chain that come back to this process meanwhile, on
// whatever connection they arrive and whichever binder they address, that one included: so a
// method of host A that calls host B, whose method calls A again (a -> b -> a2, or
// a -> b -> c -> a), completes, even with one thread, when each call comes from root, the host's
// own user or the user whose call the waiting thread serves. Another user's call of the chain
// goes to the pool within that user's share, so that a peer in the chain cannot hold the waiting
// thread: across users, a chain back into a host needs a thread free. A thread serves at most 16
// calls nested inside its waits; one more is refused with kLimitExceeded. Other calls go to the
// pool.
//
// Shares. A user's calls run on at most a quarter of the pool, and those of every user but root
// and the host's own on three quarters: a user whose calls never return holds its share, never
// every thread, and root's and the host's own user's calls never wait for another user's. A call
// the host makes to a client's object while serving a call is counted against the user whose
// call it serves.
//
// A host never falls over because of a client: a connection that cannot be taken (no descriptor
// left, no memory) is lost alone, and a user's connections past setMaxConnectionsPerUser() are
// refused (closed at once). connect() raises the process's soft limit on open descriptors to its
// hard limit, so a host can serve as many clients as the system lets it; a part of that budget is
// kept back so that a full table never stops the host from serving the clients it has.
//
// Answered later. A method may keep its call (CallContext::keep, call.h) and answer it later from
// any thread: the call holds no thread meanwhile, and a host keeps at most kMaxKeptCallsPerUser of
// one user's (root's and the host's own user's are not counted).
//
// Threads, once for all. Calls run on the pool. Death notices of the host's clients' objects run
// on a thread of the pool, never while a lock of the library is held. Completions of calls told
// later (sendTransactionAsync) run on the library's completion threads, never on the pool. From
// a method, a completion or a death notice anything may be called: a call that waits (it holds
// its thread meanwhile), one told later, an answer to a kept call, addService (the pool waits for
// the manager's answer, one round trip) or stop(). run() may be called on one thread at a time,
// never from the pool (kInvalidOperation); stop(), addService() and the setters from any.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include <ovix/binder.h>
#include <ovix/credentials.h>
#include <ovix/export.h>
#include <ovix/status.h>
#include <ovix/string16.h>

namespace ovix {

class OVIX_EXPORT ServiceHost {
 public:
  // Connects to the manager at `path` and waits for its greeting. Null when it cannot, with the
  // reason in `status`: kNameNotFound (no manager listens there), kPermissionDenied, kBadValue (a
  // path that cannot be a socket address), the manager's refusal (kLimitExceeded, kNoResources),
  // or kDeadObject (it hung up). `detail` says it for people: the path and what happened, in the
  // system's own words when a system call failed ("/run/ovix/servicemanager: Not a directory"),
  // and, where no manager listens, how to start one there, as ServiceManager::connect says it.
  static std::unique_ptr<ServiceHost> connect(const std::string& path, status_t* status = nullptr,
                                              std::string* detail = nullptr);

  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;
  ~ServiceHost();

  // Registers `binder` under `name` and waits for the manager's answer: kOk, kBadValue for a name
  // the manager does not accept (empty, too long, white space or control characters in it),
  // kAlreadyExists, kPermissionDenied, kLimitExceeded, or kDeadObject. Registering a name again
  // replaces its binder: clients that hold a reference reach the new one.
  status_t addService(const String16& name, const sp<IBinder>& binder);
  // The same; on a failure, `detail` says it for people, with what to do about it ("uid 1000 may
  // not register names with this service manager; start it with --allow-uid 1000, or ...").
  status_t addService(const String16& name, const sp<IBinder>& binder, std::string* detail);

  // Serves until stop() is called (returns kOk; run() may be called again).
  //
  // A manager that goes away does not end run(): the clients already connected are served on,
  // and every name is registered again once a manager answers at the same path (tried every
  // `retryMs`, 100 by default), without ever waiting on it: a manager that does not answer never
  // keeps the host from its clients. A name that another user took meanwhile is asked for again
  // every second, and comes back once that user lets go; one the new manager refuses for another
  // reason (its policy, its limits) is given up.
  //
  // setReconnect(false) opts out: then run() also returns, with kDeadObject, when the manager
  // goes away, and every client connection is closed.
  status_t run();
  void setReconnect(bool reconnect, int retryMs = 100);

  // The most connections served for one user at once; root's and the host's own user's are not
  // counted. The default is a quarter of the connections the host's descriptor budget allows.
  void setMaxConnectionsPerUser(size_t count);

  // The most threads that serve calls at once (the pool's size; the default is four a core, at
  // least 16 and at most 256). 1 serves one call at a time in all, as a host of one thread would,
  // but for the calls of the chain it waits in.
  void setMaxThreads(size_t count);
  // `object` (served by this host) takes calls at once, from any number of threads, instead of
  // one at a time, the default. Its calls still start in the order each client sent them, and a
  // client's one-way calls to it still run one at a time.
  void takeCallsAtOnce(const sp<IBinder>& object, bool atOnce = true);

  // Makes run() return soon; safe from any thread and from a signal handler.
  void stop();

  // The client whose transaction the calling thread is handling: valid inside a binder's
  // transaction handler while run() calls it, empty anywhere else (a binder called directly in its
  // own process has no remote caller). A service that authorises its callers reads it here.
  static std::optional<Credentials> callingIdentity();

 private:
  struct State;
  explicit ServiceHost(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ovix
