// Registrations as they happen: a connection to the service manager that is told of every name
// registered or removed from the moment it starts watching.
//
//   auto watch = ServiceWatch::connect(serviceManagerPath(), &status);
//   ServiceEvent event;
//   while (watch->next(&event, -1) == kOk && event.kind != ServiceEvent::kLost) ...
//
// A watcher that does not keep up is told so once (kLost), and is sent nothing more: the manager
// keeps only a bounded backlog for each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <ovix/credentials.h>
#include <ovix/export.h>
#include <ovix/status.h>
#include <ovix/string16.h>

namespace ovix {

struct ServiceEvent {
  enum Kind {
    kRegistered,  // `name` was registered by the host `host`
    kRemoved,     // `name` is gone: its host let it go, or went away
    kLost,        // events were dropped, and no more come
  };
  Kind kind = kRegistered;
  String16 name;
  uint64_t host = 0;
  Credentials who;      // the host's, as the kernel gave them to the manager
  uint64_t timeMs = 0;  // when the manager saw it happen: UTC, milliseconds since 1970
};

class OVIX_EXPORT ServiceWatch {
 public:
  // Connects to the manager at `path` and starts watching; null when it cannot, `status` and
  // `detail` saying why, as ServiceManager::connect does. `timeoutMs` above 0 bounds connecting,
  // the manager's greeting and its answer, all together.
  static std::unique_ptr<ServiceWatch> connect(const std::string& path, status_t* status = nullptr,
                                               std::string* detail = nullptr, int timeoutMs = 0);
  ~ServiceWatch();
  ServiceWatch(const ServiceWatch&) = delete;
  ServiceWatch& operator=(const ServiceWatch&) = delete;

  // The next event, waiting at most `timeoutMs` (-1: as long as it takes): kOk, kTimedOut, or
  // kDeadObject when the manager has gone.
  status_t next(ServiceEvent* event, int timeoutMs);
  // The descriptor that is readable when an event waits, for a caller's own poll.
  int descriptor() const;

 private:
  struct State;
  explicit ServiceWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ovix
