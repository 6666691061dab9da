// The client side of the service manager, the registry that maps names to services.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <ovix/binder.h>
#include <ovix/credentials.h>
#include <ovix/deadline.h>
#include <ovix/export.h>
#include <ovix/ref_base.h>
#include <ovix/service_name.h>
#include <ovix/status.h>
#include <ovix/string16.h>
#include <ovix/vector.h>

namespace ovix {

// The socket the service manager listens on when OVIX_SERVICE_MANAGER is not set.
inline constexpr const char* kDefaultServiceManagerPath = "/run/ovix/servicemanager";
inline constexpr const char* kServiceManagerPathVariable = "OVIX_SERVICE_MANAGER";

// The socket path in force for this process: OVIX_SERVICE_MANAGER when set and not empty, else
// kDefaultServiceManagerPath, the system's manager.
OVIX_EXPORT std::string serviceManagerPath();

// A user's own manager listens in the user's runtime folder ($XDG_RUNTIME_DIR, /run/user/UID as a
// login session makes it): userServiceManagerPath() is that socket, or empty when XDG_RUNTIME_DIR
// is not set to an absolute path.
inline constexpr const char* kUserServiceManagerName = "ovix/servicemanager";
OVIX_EXPORT std::string userServiceManagerPath();

// Who registered a name: the manager's id for its host, and the host's credentials as the kernel
// gave them to the manager.
struct ServiceOwner {
  uint64_t host = 0;
  Credentials who;
};

// A registered name and who registered it.
struct ServiceEntry {
  String16 name;
  ServiceOwner owner;
};

// One connection to the service manager. It also holds this client's connections to service
// hosts: one per host, shared by every reference to that host's services that it handed out. A
// connection closes when its last reference goes, except for the four used last, which stay open
// for the next lookup (so a client holds one descriptor per host it has references to, at most
// four more, and its manager connection). All methods are safe from any thread; requests to the
// manager take turns.
class OVIX_EXPORT ServiceManager : public RefBase {
 public:
  // Connects to the manager at `path` and waits for its greeting. Null at once when nothing
  // answers there or the manager refuses the connection; `status` says which: kNameNotFound (no
  // manager listens there), kPermissionDenied, kBadValue (a path that cannot be a socket
  // address), the manager's refusal (kLimitExceeded, kNoResources), or kDeadObject (it hung up).
  // `detail` says it for people: the path and what happened, in the system's own words when a
  // system call failed ("/run/ovix/servicemanager: Not a directory"), and, where no manager
  // listens, how to start one there ("/run/ovix/servicemanager: No such file or directory; start
  // it with 'systemctl enable --now ovix-servicemanager.socket', or run a private one with
  // ovix-session").
  // With `timeoutMs` above 0, connecting and the greeting, every request, and every walk of the
  // names (enumerateServices, enumerateOwners) as a whole wait at most that long: a request that
  // passes it returns kTimedOut, and the connection to the manager is given up.
  static sp<ServiceManager> connect(const std::string& path, status_t* status = nullptr,
                                    std::string* detail = nullptr, int timeoutMs = 0);
  // The same, but everything done over this connection, from connecting on, ends by `deadline`:
  // a task with a time limit of its own hands it to every step, and no step gets more than what
  // is left of it. A request that would start past it returns kTimedOut and sends nothing.
  static sp<ServiceManager> connect(const std::string& path, const Deadline& deadline,
                                    status_t* status = nullptr, std::string* detail = nullptr);

  // The binder registered under `name`; null when no service has that name or the manager cannot
  // be reached. The first lookup of a host's service makes this client's connection to the host;
  // later lookups of any of its services reuse it.
  sp<IBinder> lookupService(const String16& name);
  // The same, with the reason for a null binder: kNameNotFound, kDeadObject (the manager has
  // gone), kNoResources (the manager or the host could not take a new connection now), ...
  status_t lookupService(const String16& name, sp<IBinder>* binder);

  // The binder registered under `name`, waiting for a host to register it if none has yet: kOk
  // with `binder` set; kTimedOut once `timeoutMs` has passed (0: at once if it is not there;
  // below 0: no limit but the connection's own); kDeadObject when the manager goes away meanwhile; the manager's refusal of
  // the watch (kLimitExceeded, kNoResources); kBadValue for a name no host could ever register (ovix/service_name.h); or what a
  // lookup of a registered name failed with (kNoResources, ...). It is told of registrations as
  // they happen (a ServiceWatch of its own, made only when the name is not there yet); it never
  // asks again and again.
  status_t waitForService(const String16& name, int timeoutMs, sp<IBinder>* binder);

  // The names of every registered service, in ascending code-unit order; empty when the manager
  // cannot be reached.
  Vector<String16> enumerateServices();
  // The same, but a failure part-way (the manager gone mid-walk) is reported, not an empty or a
  // partial list: `names` is filled only on kOk.
  status_t enumerateServices(Vector<String16>* names);

  // The host that registered `name`: kNameNotFound when none did.
  status_t ownerOf(const String16& name, ServiceOwner* owner);
  // Every registered name with the host that registered it, as enumerateServices() walks them;
  // with `host` other than 0 (a ServiceOwner's), only that host's names, or kNameNotFound when the
  // manager has no such host.
  status_t enumerateOwners(std::vector<ServiceEntry>* entries, uint64_t host = 0);

  // False once the manager has gone away; a new connection is needed then.
  bool isConnected();

  ~ServiceManager() override;

 private:
  struct State;
  explicit ServiceManager(std::unique_ptr<State> state);
  static sp<ServiceManager> open(const std::string& path, int timeoutMs, const Deadline& deadline,
                                 status_t* status, std::string* detail);
  status_t walk(uint32_t code, uint64_t host, std::vector<ServiceEntry>* entries);
  status_t lookup(const String16& name, sp<IBinder>* binder, const Deadline& end);

  std::unique_ptr<State> state_;
};

// The process's service manager, at serviceManagerPath(); null at once when none answers or it
// refuses us. A manager that has gone away since the last call is connected to afresh.
OVIX_EXPORT sp<ServiceManager> defaultServiceManager();
// The same, with why there is none, as ServiceManager::connect says it.
OVIX_EXPORT sp<ServiceManager> defaultServiceManager(status_t* status, std::string* detail);

}  // namespace ovix
