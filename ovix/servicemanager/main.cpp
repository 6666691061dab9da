// ovix-servicemanager: the registry daemon. See docs/protocol.md and the README.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ovix/service_manager.h>

#include "command_line.h"
#include "log.h"
#include "readiness.h"
#include "server.h"
#include "wire/socket.h"
#include "socket_path.h"
#include "wire/socket_trust.h"

namespace {

using ovix::common::CommandLine;
using ovix::servicemanager::Limits;
using ovix::servicemanager::logLine;

constexpr const char* kProgram = "ovix-servicemanager";
constexpr const char* kUsage =
    "Usage: ovix-servicemanager [--socket PATH] [--allow-uid UID]... [--limit NAME=N]...\n"
    "                           [--ready-fd FD]\n"
    "       ovix-servicemanager --help | --version\n"
    "  --socket PATH     listen at PATH (default: $OVIX_SERVICE_MANAGER, else\n"
    "                    /run/ovix/servicemanager)\n"
    "  --allow-uid UID   let the numeric user id UID register names too (root and the\n"
    "                    manager's own user always may)\n"
    "  --limit NAME=N    set a limit: names, names-per-connection, names-per-user,\n"
    "                    connections, connections-per-user, queued-bytes,\n"
    "                    queued-bytes-per-user, queued-connections\n"
    "  --ready-fd FD     write one line to descriptor FD once listening, then close it\n"
    "  --help            show this text and exit\n"
    "  --version         show the version and exit\n";

// The limits --limit sets, by the names people give them.
struct NamedLimit {
  const char* name;
  size_t Limits::*field;
};
constexpr NamedLimit kNamedLimits[] = {
    {"names", &Limits::names},
    {"names-per-connection", &Limits::namesPerConnection},
    {"connections", &Limits::connections},
    {"connections-per-user", &Limits::connectionsPerUser},
    {"names-per-user", &Limits::namesPerUser},
    {"queued-bytes", &Limits::queuedBytes},
    {"queued-bytes-per-user", &Limits::queuedBytesPerUser},
    {"queued-connections", &Limits::queuedConnections},
};
constexpr uint64_t kMaxLimit = uint64_t{1} << 40;

struct Options {
  std::string socketPath;
  int readyFd = -1;
  Limits limits;
  ovix::servicemanager::Policy policy;
};

// Reads "NAME=N" into `limits`; otherwise returns what is wrong with it.
std::string setLimit(const std::string& text, Limits* limits) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return "expected NAME=N: " + text;
  const std::string name = text.substr(0, equals);
  for (const NamedLimit& limit : kNamedLimits) {
    if (name != limit.name) continue;
    auto value = ovix::common::parseNumber(text.substr(equals + 1), 1, kMaxLimit);
    if (!value) return "not a number from 1 to " + std::to_string(kMaxLimit) + ": " + text;
    // Past what this machine's size_t holds (a 32-bit one) a limit is as good as none.
    limits->*limit.field = static_cast<size_t>(std::min<uint64_t>(*value, SIZE_MAX));
    return std::string();
  }
  return "unknown limit '" + name + "'";
}

// Reads the command line; an exit status when the program ends here.
std::optional<int> parseOptions(int argc, char** argv, Options* options) {
  options->socketPath = ovix::serviceManagerPath();
  CommandLine args(kProgram, kUsage, {"--socket", "--allow-uid", "--limit", "--ready-fd"}, argc,
                   argv);
  while (args.next()) {
    if (args.is("--socket")) {
      options->socketPath = args.value();
      if (options->socketPath.empty()) args.fail("--socket: empty path");
    } else if (args.is("--allow-uid")) {
      if (auto uid = args.number(0, 0xFFFFFFFEu, "a user id")) {
        options->policy.allowedUids.insert(static_cast<uid_t>(*uid));
      }
    } else if (args.is("--limit")) {
      const std::string problem = setLimit(args.value(), &options->limits);
      if (!problem.empty()) args.fail("--limit: " + problem);
    } else if (args.is("--ready-fd")) {
      if (auto fd = args.number(0, INT_MAX, "a descriptor number")) {
        options->readyFd = static_cast<int>(*fd);
      }
    } else {
      return args.unknownOption();
    }
  }
  return args.finished();
}

// The listening socket that a service manager such as systemd handed us (socket activation:
// LISTEN_PID names this process, LISTEN_FDS counts descriptors from 3).
struct Activation {
  bool activated = false;
  ovix::UniqueFd listener;
  std::string problem;  // why the handed-over descriptors cannot be served
};

// What an inherited descriptor is, when it is not what we serve; empty when it is.
std::string describeUnservable(int fd) {
  int type = 0, domain = 0, listening = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
    return errno == EBADF ? "not open" : "not a socket";
  }
  length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
    return "not a Unix socket";
  }
  if (type != SOCK_SEQPACKET) return type == SOCK_STREAM ? "a stream socket" : "a datagram socket";
  length = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
    return "a socket that is not listening";
  }
  return std::string();
}

// Claims what socket activation handed over. It runs before anything else opens a descriptor, so
// that descriptor 3 is still the inherited one, and it checks what that is before serving it.
Activation claimActivatedSocket() {
  Activation result;
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  const auto pid = ovix::common::parseNumber(pidText ? pidText : "", 1, INT_MAX);
  const auto count = ovix::common::parseNumber(countText ? countText : "", 0, 1024);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!pid || static_cast<pid_t>(*pid) != ::getpid()) return result;  // meant for another process
  if (!count || *count == 0) return result;
  result.activated = true;
  constexpr int kFirst = 3;
  const int last = kFirst + static_cast<int>(*count) - 1;
  for (int fd = kFirst; fd <= last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (*count != 1) {
    result.problem = "socket activation handed over " + std::to_string(*count) +
                     " sockets; the manager serves exactly one";
    return result;
  }
  const std::string unservable = describeUnservable(kFirst);
  if (!unservable.empty()) {
    result.problem =
        "socket activation handed over descriptor 3, which is not a listening Unix "
        "sequenced-packet socket: it is " +
        unservable;
    return result;
  }
  ::fcntl(kFirst, F_SETFL, ::fcntl(kFirst, F_GETFL) | O_NONBLOCK);
  result.listener.reset(kFirst);
  return result;
}

// Makes the missing folders above the socket, as `mkdir -p` would, with mode 0755 whatever the
// umask: every user must be able to reach the socket to look names up.
bool makeParentFolders(const std::string& path) {
  const mode_t previous = ::umask(0);
  bool made = true;
  for (size_t slash = path.find('/', 1); slash != std::string::npos && made;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      logLine("cannot make the folder %s", ovix::posixError(folder, errno).message.c_str());
      made = false;
    }
  }
  ::umask(previous);
  return made;
}

// Claims `path`: refuses while anything answers there, removes a stale socket file (one that
// refuses connections), and never removes anything else.
bool claimSocketPath(const std::string& path, bool sharedFolder) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    logLine("cannot examine %s", ovix::posixError(path, errno).message.c_str());
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    logLine("%s exists and is not a socket; not replacing it", path.c_str());
    return false;
  }
  if (sharedFolder && info.st_uid != ::geteuid()) {
    logLine("%s belongs to uid %u, in a folder that others can write; not replacing it",
            path.c_str(), static_cast<unsigned>(info.st_uid));
    return false;
  }
  ovix::PosixError error;
  // A listener that takes no connection (its backlog full) says nothing either way.
  if (ovix::connectSeqpacket(path, &error, /*nonBlocking=*/false, /*timeoutMs=*/2000).valid()) {
    logLine("a service manager is already running at %s", path.c_str());
    return false;
  }
  if (error.number == ENOENT) return true;  // gone since we looked
  if (error.number == EPROTOTYPE) {
    logLine("%s is another program's socket (of another type); not replacing it", path.c_str());
    return false;
  }
  if (error.number != ECONNREFUSED) {
    logLine("cannot tell whether the socket is stale (%s); not replacing it",
            error.message.c_str());
    return false;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    logLine("cannot remove the stale socket %s", ovix::posixError(path, errno).message.c_str());
    return false;
  }
  return true;
}

// Listens at the path of the options; invalid after a line saying why not.
ovix::UniqueFd listenAtPath(const std::string& path) {
  const std::string problem = ovix::common::socketPathProblem(path);
  if (!problem.empty()) {
    logLine("cannot listen at %s: %s", path.c_str(), problem.c_str());
    return ovix::UniqueFd();
  }
  if (!makeParentFolders(path)) return ovix::UniqueFd();
  // Nobody else may be able to replace what is on the way to the socket (socket_trust.h).
  const ovix::ServingPath serving = ovix::examineServingPath(path, ::geteuid());
  if (!serving.problem.empty()) {
    logLine("%s", serving.problem.c_str());
    return ovix::UniqueFd();
  }
  if (!claimSocketPath(path, serving.sharedFolder)) return ovix::UniqueFd();
  // Any local user may look names up; who may register is the server's decision.
  ovix::PosixError error;
  ovix::UniqueFd listener = ovix::listenSeqpacket(path, &error, 0666);
  if (!listener.valid()) logLine("cannot listen at %s", error.message.c_str());
  return listener;
}

}  // namespace

int main(int argc, char** argv) {
  Activation activation = claimActivatedSocket();
  // One user must not be able to take every descriptor: the per-user connection limit and the
  // reserve for root are shares of a budget, and that budget is the hard limit, not the 1,024 of a
  // default soft limit.
  ovix::raiseDescriptorLimit();
  Options options;
  if (auto status = parseOptions(argc, argv, &options)) return *status;
  if (!activation.problem.empty()) {
    logLine("%s", activation.problem.c_str());
    return 1;
  }

  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  ovix::UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) {
    logLine("%s", ovix::posixError("cannot watch for stop signals", errno).message.c_str());
    return 1;
  }

  const std::string& path = options.socketPath;
  ovix::UniqueFd listener = std::move(activation.listener);
  struct stat own {};
  if (!activation.activated) {
    listener = listenAtPath(path);
    if (!listener.valid()) return 1;
    ::lstat(path.c_str(), &own);
  }

  ovix::common::reportReady(options.readyFd);

  ovix::servicemanager::Server server(std::move(listener), signals.get(), options.limits,
                                      std::move(options.policy));
  const ovix::servicemanager::Turn end = server.run();

  // Remove the socket only if it is still ours: a manager started meanwhile at the same path
  // after this one was declared stale must keep its socket.
  struct stat now;
  if (!activation.activated && ::lstat(path.c_str(), &now) == 0 && now.st_ino == own.st_ino &&
      now.st_dev == own.st_dev) {
    ::unlink(path.c_str());
  }
  if (end == ovix::servicemanager::Turn::kBroken) {
    logLine("stopped: %s", server.failure().c_str());
    return 1;
  }
  return 0;
}
