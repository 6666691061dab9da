/*
 * Keeps one connection to the service manager on a sequenced-packet socket and sends it numbered
 * requests. Every request goes through call, one at a time under the mutex. The first transport
 * failure closes the descriptor and sets it to -1, so later calls fail at once with kDeadObject.
 * lookupService and enumerateServices are built on call, and defaultServiceManager caches one
 * instance, replacing it once isConnected reports the link gone.
 */
#include <ovix/service_manager.h>

#include <cstdlib>

#include <poll.h>

#include "manager_protocol.h"
#include "remote_binder.h"
#include "socket.h"

namespace ovix {

std::string serviceManagerPath() {
  const char* path = std::getenv(kServiceManagerPathVariable);
  // An unset variable and an empty one both fall back to the default path.
  return path && *path ? path : kDefaultServiceManagerPath;
}

sp<ServiceManager> ServiceManager::connect(const std::string& path) {
  UniqueFd fd = connectSeqpacket(path);
  if (!fd.valid()) return nullptr;
  return sp<ServiceManager>(new ServiceManager(fd.release()));
}

ServiceManager::ServiceManager(int fd) : fd_(fd) {}

ServiceManager::~ServiceManager() {
  UniqueFd closer(fd_);
}

bool ServiceManager::isConnected() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return false;
  // The manager never speaks unasked, so anything readable now is its hang-up.
  pollfd p{fd_, POLLIN, 0};
  // Only zero ready descriptors counts as connected; a readable socket, a poll error flag or a
  // failed poll all report the link as gone.
  return retryOnEintr([&] { return ::poll(&p, 1, 0); }) == 0;
}

status_t ServiceManager::call(uint32_t code, const Parcel& request, Parcel* reply,
                              UniqueFd* attached) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return kDeadObject;
  status_t replyStatus;
  status_t status = transact(fd_, code, request, reply, 0, &replyStatus, attached);
  if (status != kOk) {
    UniqueFd closer(fd_);
    fd_ = -1;
    return kDeadObject;
  }
  // The transport worked, so the manager's own answer is passed through unchanged.
  return replyStatus;
}

sp<IBinder> ServiceManager::lookupService(const String16& name) {
  Parcel request;
  Parcel reply;
  UniqueFd connection;
  if (request.writeString16(name) != kOk) return nullptr;
  // A found service comes back as an attached descriptor; a success with no descriptor still
  // yields null.
  if (call(manager::kLookupService, request, &reply, &connection) != kOk || !connection.valid()) {
    return nullptr;
  }
  return sp<IBinder>(new RemoteBinder(std::move(connection)));
}

Vector<String16> ServiceManager::enumerateServices() {
  // The manager answers in pages; each asks for the names after the last one seen, so names
  // added or dropped meanwhile never make the walk repeat or skip a name that stayed.
  std::vector<String16> names;
  for (;;) {
    Parcel request;
    Parcel reply;
    if (names.empty()) {
      request.writeNullString16();
    } else {
      request.writeString16(names.back());
    }
    // Any failure throws away the pages already read, so callers get an empty list, never a
    // partial one.
    if (call(manager::kListServices, request, &reply) != kOk) return Vector<String16>();
    int32_t count;
    if (reply.readInt32(&count) != kOk || count < 0) return Vector<String16>();
    for (int32_t i = 0; i < count; ++i) {
      String16 name;
      if (reply.readString16(&name) != kOk) return Vector<String16>();
      names.push_back(std::move(name));
    }
    // Each page ends with a word saying whether more follow. A zero word stops the walk, and so
    // does an empty page, so a manager that keeps that word set cannot loop here forever.
    if (reply.readInt32() == 0 || count == 0) break;
  }
  return Vector<String16>(std::move(names));
}

sp<ServiceManager> defaultServiceManager() {
  static std::mutex mutex;
  static sp<ServiceManager> cached;
  std::lock_guard lock(mutex);
  if (!cached || !cached->isConnected()) cached = ServiceManager::connect(serviceManagerPath());
  return cached;
}

}  // namespace ovix
