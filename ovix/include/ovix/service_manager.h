// The client side of the service manager, the registry that maps names to services.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <ovix/binder.h>
#include <ovix/ref_base.h>
#include <ovix/string16.h>
#include <ovix/vector.h>

namespace ovix {

class UniqueFd;

// The socket the service manager listens on when OVIX_SERVICE_MANAGER is not set.
inline constexpr const char* kDefaultServiceManagerPath = "/run/ovix/servicemanager";
inline constexpr const char* kServiceManagerPathVariable = "OVIX_SERVICE_MANAGER";
// Service names are 1 to this many 16-bit units long.
inline constexpr size_t kMaxServiceNameLength = 255;

// The socket path in force for this process: OVIX_SERVICE_MANAGER when set and not empty, else
// kDefaultServiceManagerPath.
std::string serviceManagerPath();

class ServiceManager : public RefBase {
 public:
  // Connects to the manager at `path`; null at once when nothing answers there.
  static sp<ServiceManager> connect(const std::string& path);

  // The binder registered under `name`, with a connection of its own to the service's host; null
  // when no service has that name or the manager cannot be reached.
  sp<IBinder> lookupService(const String16& name);
  // The names of every registered service, in ascending code-unit order; empty when the manager
  // cannot be reached.
  Vector<String16> enumerateServices();

  // False once the manager has gone away; a new connection is needed then.
  bool isConnected();

  ~ServiceManager() override;

 private:
  explicit ServiceManager(int fd);
  status_t call(uint32_t code, const Parcel& request, Parcel* reply, UniqueFd* attached = nullptr);

  std::mutex mutex_;  // one request at a time on the connection
  int fd_;
};

// The process's service manager, at serviceManagerPath(); null at once when none answers. A
// manager that has gone away since the last call is connected to afresh.
sp<ServiceManager> defaultServiceManager();

}  // namespace ovix
