#include "wire/manager_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ovix/deadline.h>
#include <ovix/service_manager.h>

#include "wire/frame.h"
#include "wire/socket_trust.h"

namespace ovix::wire {

status_t awaitGreeting(int fd, int timeoutMs, Versions* theirs) {
  pollfd ready{fd, POLLIN, 0};
  const int polled = retryOnEintr([&] { return ::poll(&ready, 1, timeoutMs); });
  if (polled < 0) return statusFromErrno(errno);
  if (polled == 0) return kProtocolError;
  Frame greeting;
  status_t status = receiveFrame(fd, &greeting, Descriptors::kRefused, /*nonBlocking=*/true);
  // A greeting's header is version 3's whatever the manager speaks: one of another version is
  // from no manager of this protocol.
  if (status == kWouldBlock || status == kVersionMismatch) status = kProtocolError;
  if (status == kOk && greeting.header.kind != FrameKind::kGreeting) status = kProtocolError;
  if (status != kOk) return status;
  Versions versions;
  if (!readVersions(greeting.payload, &versions)) return kProtocolError;
  if (theirs) *theirs = versions;
  const bool shared = chooseVersion(versions) != 0;
  if (greeting.header.status == kOk) return shared ? kOk : kVersionMismatch;
  // Refused for speaking no version of its own, while naming ours: that makes no sense.
  if (greeting.header.status == kVersionMismatch) return shared ? kProtocolError : kVersionMismatch;
  return greeting.header.status;
}

std::string distrustOfPeer(int fd, const std::string& path) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return posixError(path, errno).message;
  }
  return distrustOfManager(path, credentials.uid, ::geteuid());
}

std::string howToStartManager(const std::string& path) {
  // Installed packages start nothing where systemd is not the init, and a user's units are not
  // enabled until the user asks: whoever finds no manager is told what starts one.
  if (path == kDefaultServiceManagerPath) {
    return "start it with 'systemctl enable --now ovix-servicemanager.socket', or run a private "
           "one with ovix-session";
  }
  if (path == userServiceManagerPath()) {
    return "start it with 'systemctl --user enable --now ovix-servicemanager.socket'";
  }
  return "start one with 'ovix-servicemanager --socket " + path + "'";
}

UniqueFd connectToManager(const std::string& path, PosixError* error, int timeoutMs,
                          uint8_t* version) {
  // One limit for the connection and the greeting: a listener that takes the connection just
  // inside it must not get it again for the greeting.
  const Deadline deadline = Deadline::in(timeoutMs);
  UniqueFd fd = connectSeqpacket(path, error, /*nonBlocking=*/false, deadline.limitMs());
  if (!fd.valid()) {
    if (error && error->status == kNameNotFound) error->message += "; " + howToStartManager(path);
    return fd;
  }
  std::string distrust = distrustOfPeer(fd.get(), path);
  if (!distrust.empty()) {
    if (error) *error = {EPERM, kPermissionDenied, std::move(distrust)};
    return UniqueFd();
  }
  // Silence past the limit: a manager too busy or stopped, or something that is no manager.
  pollfd ready{fd.get(), POLLIN, 0};
  const bool silent = retryOnEintr([&] { return ::poll(&ready, 1, deadline.leftMs()); }) == 0;
  Versions theirs;
  const status_t status = silent ? kTimedOut : awaitGreeting(fd.get(), 0, &theirs);
  if (status == kOk) {
    if (version) *version = chooseVersion(theirs);
    return fd;
  }
  if (status == kVersionMismatch) {
    if (error) *error = {0, status, versionMismatch(theirs)};
    return UniqueFd();
  }
  const char* what = status == kDeadObject      ? "the service manager hung up at once"
                     : status == kTimedOut      ? "timed out waiting for a greeting"
                     : status == kProtocolError ? "what answers there is not a service manager"
                                                : "the service manager refused the connection";
  if (error) *error = {0, status, path + ": " + what + " (" + statusName(status) + ")"};
  return UniqueFd();
}

}  // namespace ovix::wire
