#include "host_runner.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ovix/service_host.h>
#include <ovix/service_manager.h>

namespace ovix::tools {
namespace {

void signalReady(int fd) {
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, "ready\n", 6);
  ::close(fd);
}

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
int detach() {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    ::setsid();  // out of the caller's session and process group
    return pipeFds[1];
  }
  ::close(pipeFds[1]);
  char byte;
  ssize_t n;
  do {
    n = ::read(pipeFds[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) std::_Exit(0);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

bool parseFd(const char* text, int* fd) {
  char* end;
  long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0 || value > 1 << 20) return false;
  *fd = static_cast<int>(value);
  return true;
}

int runHost(const char* program, const std::vector<HostedService>& services,
            const HostOptions& options) {
  int readyFd = options.readyFd;
  if (options.background) {
    const int detachedFd = detach();
    if (readyFd >= 0) ::close(readyFd);  // the parent's exit tells the caller instead
    readyFd = detachedFd;
  }
  const std::string path = serviceManagerPath();
  status_t status;
  auto host = ServiceHost::connect(path, &status);
  if (!host) {
    std::fprintf(stderr, "%s: cannot reach the service manager at %s: %s\n", program, path.c_str(),
                 statusName(status));
    return 1;
  }
  for (const HostedService& service : services) {
    status = host->addService(service.name, service.binder);
    if (status != kOk) {
      std::fprintf(stderr, "%s: cannot register %s: %s\n", program, service.name.toUtf8().c_str(),
                   statusName(status));
      return 1;
    }
  }
  if (options.background) releaseStandardStreams();
  signalReady(readyFd);
  host->setReconnect(options.reconnect);
  host->run();
  return 0;
}

}  // namespace ovix::tools
