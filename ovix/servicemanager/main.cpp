// ovix-servicemanager: the registry daemon. See docs/protocol.md and the README.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ovix/service_manager.h>

#include "log.h"
#include "server.h"
#include "socket.h"

namespace {

using ovix::servicemanager::logLine;

constexpr const char* kUsage =
    "Usage: ovix-servicemanager [--socket PATH] [--allow-uid UID]... [--limit NAME=N]...\n"
    "                           [--ready-fd FD]\n"
    "  --socket PATH     listen at PATH (default: $OVIX_SERVICE_MANAGER, else "
    "/run/ovix/servicemanager)\n"
    "  --allow-uid UID   let UID register names too (root and the manager's user always may)\n"
    "  --limit NAME=N    names, names-per-connection, names-per-user, connections,\n"
    "                    connections-per-user, queued-bytes, queued-bytes-per-user,\n"
    "                    queued-connections\n"
    "  --ready-fd FD     write one line to descriptor FD once listening, then close it\n";

struct Options {
  std::string socketPath;
  int readyFd = -1;
  ovix::servicemanager::Limits limits;
  ovix::servicemanager::Policy policy;
};

bool parseNumber(const char* text, unsigned long long max, unsigned long long* value) {
  char* end;
  errno = 0;
  *value = std::strtoull(text, &end, 10);
  return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && *value <= max;
}

bool parseLimit(const char* text, ovix::servicemanager::Limits* limits) {
  const char* equals = std::strchr(text, '=');
  unsigned long long value;
  if (!equals || !parseNumber(equals + 1, 1ULL << 40, &value) || value == 0) return false;
  const std::string name(text, static_cast<size_t>(equals - text));
  if (name == "names") {
    limits->maxNames = value;
  } else if (name == "names-per-connection") {
    limits->maxNamesPerPeer = value;
  } else if (name == "connections") {
    limits->maxPeers = value;
  } else if (name == "connections-per-user") {
    limits->maxPeersPerUser = value;
  } else if (name == "names-per-user") {
    limits->maxNamesPerUser = value;
  } else if (name == "queued-bytes") {
    limits->maxQueuedBytes = value;
  } else if (name == "queued-bytes-per-user") {
    limits->maxQueuedBytesPerUser = value;
  } else if (name == "queued-connections") {
    limits->maxQueuedHandovers = value;
  } else {
    return false;
  }
  return true;
}

bool parseOptions(int argc, char** argv, Options* options) {
  options->socketPath = ovix::serviceManagerPath();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    unsigned long long number;
    if (arg == "--socket") {
      options->socketPath = value;
    } else if (arg == "--ready-fd" && parseNumber(value, 1 << 20, &number)) {
      options->readyFd = static_cast<int>(number);
    } else if (arg == "--allow-uid" && parseNumber(value, 0xFFFFFFFEu, &number)) {
      options->policy.allowedUids.insert(static_cast<uid_t>(number));
    } else if (arg == "--limit" && parseLimit(value, &options->limits)) {
    } else {
      return false;
    }
  }
  return !options->socketPath.empty();
}

// Makes the folder that holds the socket, as `mkdir -p` would.
void makeParentFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

// Claims `path`: refuses while a live manager answers there, removes a stale socket file, and
// never removes anything that is not a socket.
bool claimSocketPath(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return true;
  if (!S_ISSOCK(info.st_mode)) {
    logLine("%s exists and is not a socket; not replacing it", path.c_str());
    return false;
  }
  if (ovix::connectSeqpacket(path).valid()) {
    logLine("a service manager is already running at %s", path.c_str());
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    logLine("cannot remove the stale socket %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// The listening socket that a service manager such as systemd opened for us (socket activation:
// LISTEN_PID names this process, LISTEN_FDS counts descriptors from 3); invalid when there is none.
// That socket belongs to whoever made it, so it is neither claimed nor removed here.
ovix::UniqueFd activatedListener() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || std::strtol(pid, nullptr, 10) != ::getpid() || std::atoi(fds) < 1) {
    return ovix::UniqueFd();
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  constexpr int kFirstPassedFd = 3;
  ::fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kFirstPassedFd, F_SETFL, ::fcntl(kFirstPassedFd, F_GETFL) | O_NONBLOCK);
  return ovix::UniqueFd(kFirstPassedFd);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  ovix::UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));

  const std::string& path = options.socketPath;
  ovix::status_t status;
  ovix::UniqueFd listener = activatedListener();
  const bool activated = listener.valid();
  struct stat own {};
  if (!activated) {
    makeParentFolders(path);
    if (!claimSocketPath(path)) return 1;
    listener = ovix::listenSeqpacket(path, &status);
    if (!listener.valid()) {
      logLine("cannot listen at %s: %s", path.c_str(), std::strerror(errno));
      return 1;
    }
    // Any local user may look names up; who may register is the server's decision.
    ::chmod(path.c_str(), 0666);
    ::stat(path.c_str(), &own);
  }

  if (options.readyFd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(options.readyFd, "ready\n", 6);
    ::close(options.readyFd);
  }

  ovix::servicemanager::Server server(std::move(listener), signals.get(), options.limits,
                                      std::move(options.policy));
  const ovix::servicemanager::Turn end = server.run();

  // Remove the socket only if it is still ours: a manager started meanwhile at the same path
  // after this one was declared stale must keep its socket.
  struct stat now;
  if (!activated && ::lstat(path.c_str(), &now) == 0 && now.st_ino == own.st_ino &&
      now.st_dev == own.st_dev) {
    ::unlink(path.c_str());
  }
  if (end == ovix::servicemanager::Turn::kBroken) {
    logLine("stopped: %s", server.failure().c_str());
    return 1;
  }
  return 0;
}
