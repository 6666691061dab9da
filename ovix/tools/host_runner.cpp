#include "host_runner.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "readiness.h"
#include "socket_path.h"

namespace ovix::tools {
namespace {

// Points the standard streams at /dev/null, so that a caller reading our output sees its end.
void releaseStandardStreams() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
}

// Forks; the parent waits for the child to report readiness and then exits with 0, or with the
// child's own status when the child ended first. Only the child returns, with the descriptor it
// must report readiness on.
int detach(const char* program) {
  common::ReadinessPipe ready;
  if (!ready.valid()) {
    std::fprintf(stderr, "%s: cannot make a pipe: %s\n", program, std::strerror(errno));
    std::exit(1);
  }
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "%s: cannot start a process: %s\n", program, std::strerror(errno));
    std::exit(1);
  }
  if (child == 0) {
    ::setsid();  // out of the caller's session and process group
    return ready.releaseWriter();
  }
  ready.closeWriter();
  if (ready.wait(-1)) std::_Exit(0);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The host that SIGTERM and SIGINT stop: a host outlives its manager, so a signal is how it is
// told to go, and it goes cleanly (status 0).
std::atomic<ServiceHost*> gHost{nullptr};

extern "C" void stopHost(int) {
  if (ServiceHost* host = gHost.load()) host->stop();
}

void stopOnSignals(ServiceHost* host) {
  gHost = host;
  struct sigaction action = {};
  action.sa_handler = stopHost;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// Words for a status, for the cases no message below covers.
const char* describe(status_t status) {
  return status < 0 ? std::strerror(-status) : statusName(status);
}

// Why the manager at `path` cannot be used, and what to do about it: one line. `detail` names the
// path and says what happened, for the cases that have no advice.
void reportConnectFailure(const char* program, const std::string& path, status_t status,
                          const std::string& detail) {
  const char* at = path.c_str();
  switch (status) {
    case kNameNotFound:
      std::fprintf(stderr,
                   "%s: no service manager at %s; start ovix-servicemanager, or run this command "
                   "under ovix-session\n",
                   program, at);
      return;
    case kPermissionDenied:
      // The socket's permissions, or a manager we do not trust: the detail says which.
      std::fprintf(stderr,
                   "%s: may not use the service manager at %s (%s); run as a user who may reach "
                   "it, or set OVIX_SERVICE_MANAGER to a manager you trust\n",
                   program, at, detail.substr(detail.rfind(": ") + 2).c_str());
      return;
    case kBadValue:
      std::fprintf(stderr,
                   "%s: cannot use the service manager's socket %s: %s; set OVIX_SERVICE_MANAGER "
                   "to a shorter path\n",
                   program, at, common::socketPathProblem(path).c_str());
      return;
    case kLimitExceeded:
      std::fprintf(stderr,
                   "%s: the service manager at %s refused the connection: its connection limit is "
                   "reached; close other connections, or raise its --limit\n",
                   program, at);
      return;
    case kNoResources:
      std::fprintf(stderr,
                   "%s: the service manager at %s refused the connection: it is out of "
                   "descriptors; try again later\n",
                   program, at);
      return;
    case kVersionMismatch:  // the detail says which versions either speaks
      std::fprintf(stderr, "%s: %s: %s\n", program, at, detail.c_str());
      return;
    case kDeadObject:
      std::fprintf(stderr,
                   "%s: the service manager at %s closed the connection at once; it may be "
                   "stopping, try again\n",
                   program, at);
      return;
    default:
      std::fprintf(stderr, "%s: cannot reach the service manager: %s\n", program, detail.c_str());
  }
}

}  // namespace

int runHost(const char* program, const std::vector<HostedService>& services,
            const HostOptions& options) {
  int readyFd = options.readyFd;
  if (options.background) {
    const int detachedFd = detach(program);
    if (readyFd >= 0) ::close(readyFd);  // the parent's exit tells the caller instead
    readyFd = detachedFd;
  }
  const std::string path = serviceManagerPath();
  status_t status;
  std::string detail;
  auto host = ServiceHost::connect(path, &status, &detail);
  if (!host) {
    reportConnectFailure(program, path, status, detail);
    return 1;
  }
  stopOnSignals(host.get());
  for (const HostedService& service : services) {
    status = host->addService(service.name, service.binder, &detail);
    if (status != kOk) {
      gHost = nullptr;
      std::fprintf(stderr, "%s: %s\n", program, detail.c_str());
      return 1;
    }
  }
  if (options.background) releaseStandardStreams();
  common::reportReady(readyFd);
  host->setReconnect(options.reconnect);
  // Serving ends when a signal stops it, or, without reconnecting, when the manager goes away.
  status = host->run();
  gHost = nullptr;
  if (status == kOk || status == kDeadObject) return 0;
  std::fprintf(stderr, "%s: stopped serving: %s\n", program, describe(status));
  return 1;
}

}  // namespace ovix::tools
