// The serving side: a process that offers binders to others under names.
//
//   auto host = ServiceHost::connect(serviceManagerPath(), &status);
//   host->addService(String16("demo.echo"), sp<EchoService>::make());
//   host->run();  // serves until the manager goes away or stop() is called
//
// A host keeps one connection to the service manager. For each client that looks one of its names
// up, the manager hands the host a connection of its own; run() serves transactions on all of them
// in one thread, in the order they arrive. When the host's connection to the manager closes, the
// manager drops every name the host registered.
//
// A ServiceHost belongs to the thread that calls run(); only stop() may be called from elsewhere.
// Binders are called on that thread, one transaction at a time.
#pragma once

#include <memory>
#include <string>

#include <ovix/binder.h>
#include <ovix/status.h>
#include <ovix/string16.h>

namespace ovix {

class ServiceHost {
 public:
  // Connects to the manager at `path`. Null when it cannot, with the reason in `status`.
  static std::unique_ptr<ServiceHost> connect(const std::string& path, status_t* status = nullptr);

  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;
  ~ServiceHost();

  // Registers `binder` under `name` and waits for the manager's answer: kOk, kBadValue for a name
  // that is empty or too long, kAlreadyExists, kPermissionDenied, kLimitExceeded, or kDeadObject.
  status_t addService(const String16& name, const sp<IBinder>& binder);

  // Serves until the manager goes away (returns kDeadObject, and every client connection is
  // closed) or stop() is called (returns kOk; run() may be called again).
  //
  // With reconnect set, a manager that goes away does not end run(): the clients already
  // connected are served on, and every name is registered again once a manager answers at the
  // same path (tried every `retryMs`). A name that someone else took meanwhile is given up.
  status_t run();
  void setReconnect(bool reconnect, int retryMs = 100);
  // Makes run() return soon; safe from any thread and from a signal handler.
  void stop();

 private:
  struct State;
  explicit ServiceHost(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ovix
