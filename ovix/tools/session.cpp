// ovix-session: runs a command against a private service manager.
//
//   ovix-session [--demo] [--] COMMAND [ARG...]
//
// Starts ovix-servicemanager on a fresh socket in a private temporary folder (with --demo also
// the demo services, and waits until they are registered), runs COMMAND with
// OVIX_SERVICE_MANAGER set to that socket, then stops everything it started and everything COMMAND
// left behind, removes the folder and exits with COMMAND's status (128+N when signal N ended it).
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <ftw.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ovix/service_manager.h>

#include "command_line.h"
#include "readiness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "ovix-session";
constexpr const char* kUsage =
    "Usage: ovix-session [--demo] [--] COMMAND [ARG...]\n"
    "       ovix-session --help | --version\n"
    "  Runs COMMAND against a private service manager, then stops everything it started.\n"
    "  --demo      also start the demo services, registered before COMMAND starts\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n";
constexpr int kReadyTimeoutMs = 10000;
// How long processes left behind may take to end once told to (hosts end at SIGTERM), and how long
// COMMAND has to obey SIGTERM or SIGHUP before it is killed.
constexpr auto kGrace = std::chrono::milliseconds(3000);
// The same once a stop signal has come: the manager and the hosts end in milliseconds.
constexpr auto kStoppingGrace = std::chrono::milliseconds(500);
// How often processes left behind that are not the session's children are looked for.
constexpr int kLookAgainMs = 20;
// After SIGKILL only a process stuck in the kernel lingers; the session does not wait on it.
constexpr auto kKillTimeout = std::chrono::milliseconds(5000);

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Where a platform program is: beside this one (a build tree, or an installed bin/), in the sbin/
// beside that bin/ (where the daemon is installed), else found on PATH.
std::string siblingPath(const char* program) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return program;
  std::string folder(self, static_cast<size_t>(n));
  folder.erase(folder.rfind('/') + 1);
  for (const std::string& candidate : {folder + program, folder + "../sbin/" + program}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

void removeFolder(const std::string& folder) {
  ::nftw(
      folder.c_str(),
      [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

bool isStopSignal(int signal) {
  return signal == SIGTERM || signal == SIGHUP;
}

// Everything the session started or inherited, and the signals it acts on. The signals arrive on
// a signalfd, so every wait is a poll with a time limit and a stop signal is never held back.
class Session {
 public:
  Session() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&blocked, signal);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    signals_ = ::signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
    // Whatever COMMAND leaves running is re-parented to us, so that we can stop it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~Session() {
    if (signals_ >= 0) ::close(signals_);
  }
  bool valid() const { return signals_ >= 0; }

  // Start the platform's programs and wait until they serve; false (after a line saying what did
  // not start) when one does not, or when a signal asks the session to stop meanwhile.
  bool startManager(const std::string& socket) {
    marker_ = std::string(ovix::kServiceManagerPathVariable) + "=" + socket;
    return startAndWait({siblingPath("ovix-servicemanager"), "--socket", socket}, &manager_);
  }
  bool startDemo() { return startAndWait({siblingPath("ovix-demo")}, &demoHost_); }

  // Runs COMMAND to its end, passing on the signals meant for the whole session. A command that
  // does not obey a stop signal within the grace period is killed. Its wait status, if it ran.
  std::optional<int> runCommand(const std::vector<std::string>& command) {
    command_ = spawn(command, nullptr);
    // (A flag beside a plain time rather than an optional: GCC 12 for ARM takes the optional's
    // value for uninitialised here.)
    bool killing = false;
    Clock::time_point killAt{};
    while (command_ > 0) {
      const int signal = nextSignal(killing ? millisecondsUntil(killAt) : -1);
      if (signal == 0 && killing) {
        ::kill(command_, SIGKILL);
        killing = false;
      } else if (signal != SIGCHLD && signal > 0) {
        ::kill(command_, signal);
        if (isStopSignal(signal) && !killing) {
          stopRequested_ = true;
          killing = true;
          killAt = Clock::now() + kGrace;
        }
      }
      reapEnded();
    }
    return commandStatus_;
  }

  // Stops the manager, the demo host and what COMMAND left behind (hosts outlive a manager, so
  // they are told to go), gives them a grace period to end, then kills whatever is left, and what
  // that leaves, until nothing is left.
  void stopEverything() {
    if (demoHost_ > 0) ::kill(demoHost_, SIGTERM);
    if (manager_ > 0) ::kill(manager_, SIGTERM);
    for (const pid_t pid : leftBehind()) ::kill(pid, SIGTERM);
    // A child's end comes as SIGCHLD; one that left the session's tree is looked for now and then.
    Clock::time_point deadline = Clock::now() + (stopRequested_ ? kStoppingGrace : kGrace);
    while (anythingLeft() && Clock::now() < deadline) {
      const int signal = nextSignal(std::min(millisecondsUntil(deadline), kLookAgainMs));
      if (signal > 0 && signal != SIGCHLD) deadline = Clock::now();  // stop waiting
    }
    // A process killed now leaves its own children to us; each round finds those as well.
    deadline = Clock::now() + kKillTimeout;
    bool left;
    while ((left = anythingLeft()) && Clock::now() < deadline) {
      for (const pid_t pid : leftBehind()) ::kill(pid, SIGKILL);
      nextSignal(10);
    }
    if (left) std::fprintf(stderr, "%s: some processes would not end\n", kProgram);
  }

 private:
  // Starts a platform program that reports readiness with --ready-fd and waits for its report.
  bool startAndWait(std::vector<std::string> args, pid_t* pid) {
    ovix::common::ReadinessPipe ready;
    if (!ready.valid()) return false;
    ready.addOption(&args);
    *pid = spawn(args, &ready);
    ready.closeWriter();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    bool started = false;
    while (*pid > 0 && !stopRequested_) {
      pollfd fds[2] = {{ready.reader(), POLLIN, 0}, {signals_, POLLIN, 0}};
      const int count = ::poll(fds, 2, millisecondsUntil(deadline));
      if (count == 0) break;
      if (fds[0].revents) {
        started = ready.takeLine();
        break;
      }
      if (fds[1].revents) {
        const int signal = nextSignal(0);
        if (signal > 0 && signal != SIGCHLD) stopRequested_ = true;
        reapEnded();
      }
    }
    if (!started && !stopRequested_) {
      std::fprintf(stderr, "%s: %s did not start\n", kProgram, args[0].c_str());
    }
    return started;
  }

  // Starts `args` with the signal mask of a fresh process. With `ready`, its writing end stays
  // open in the child (every other descriptor of ours is close-on-exec).
  pid_t spawn(const std::vector<std::string>& args, const ovix::common::ReadinessPipe* ready) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
      std::fprintf(stderr, "%s: cannot start %s: %s\n", kProgram, argv[0], std::strerror(errno));
    }
    if (pid != 0) return pid;
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    if (ready) ready->inherit();
    ::execvp(argv[0], argv.data());
    const int error = errno;
    std::fprintf(stderr, "%s: cannot run %s: %s\n", kProgram, argv[0], std::strerror(error));
    std::_Exit(error == ENOENT ? 127 : 126);
  }

  // The next signal within `timeoutMs` (-1: no limit), or 0.
  int nextSignal(int timeoutMs) {
    pollfd p{signals_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return 0;
    signalfd_siginfo info;
    if (::read(signals_, &info, sizeof info) != sizeof info) return 0;
    return static_cast<int>(info.ssi_signo);
  }

  // Reaps every child that has ended and forgets the pids it held. False once no child is left.
  bool reapEnded() {
    for (;;) {
      int status;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid == 0) return true;
      if (pid < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (pid == command_) {
        command_ = -1;
        commandStatus_ = status;
      }
      if (pid == manager_) manager_ = -1;
      if (pid == demoHost_) demoHost_ = -1;
    }
  }

  // What the session must stop: its descendants (what COMMAND left, what they started in turn,
  // and the orphans of either, which come to the session as it is their subreaper), and any other
  // process started with this session's manager in its environment: where no process can adopt
  // orphans (under a user-mode emulator, say), a daemon that detached itself is found so.
  std::vector<pid_t> leftBehind() const {
    std::map<pid_t, pid_t> parents;
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    while (dirent* entry = ::readdir(proc)) {
      const std::string statPath = std::string("/proc/") + entry->d_name + "/stat";
      FILE* file = std::fopen(statPath.c_str(), "re");
      if (!file) continue;
      char line[512] = {};
      const bool got = std::fgets(line, sizeof line, file) != nullptr;
      std::fclose(file);
      const char* afterName = got ? std::strrchr(line, ')') : nullptr;  // the name may hold ')'
      int parent = 0;
      if (afterName && std::sscanf(afterName + 1, " %*c %d", &parent) == 1) {
        parents[static_cast<pid_t>(std::atoi(entry->d_name))] = parent;
      }
    }
    ::closedir(proc);
    const pid_t self = ::getpid();
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parents) {
      if (pid == self) continue;
      // Up the chain of parents, no further than there are processes (a chain read mid-change
      // could loop).
      pid_t up = parent;
      for (size_t steps = 0; up > 1 && up != self && steps < parents.size(); ++steps) {
        const auto next = parents.find(up);
        up = next == parents.end() ? 0 : next->second;
      }
      if (up == self || startedHere(pid)) found.push_back(pid);
    }
    return found;
  }

  // Reaps what has ended; true while anything is left to stop, a child or not.
  bool anythingLeft() {
    const bool children = reapEnded();
    return children || !leftBehind().empty();
  }

  // Whether `pid`'s environment names this session's manager (only our own user's can be read).
  bool startedHere(pid_t pid) const {
    if (marker_.empty()) return false;
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/environ").c_str(), "re");
    if (!file) return false;
    std::string entry;
    bool found = false;
    for (int c; !found && (c = std::fgetc(file)) != EOF;) {
      if (c != '\0') {
        if (entry.size() <= marker_.size()) entry += static_cast<char>(c);
        continue;
      }
      found = entry == marker_;
      entry.clear();
    }
    std::fclose(file);
    return found || entry == marker_;
  }

  int signals_ = -1;
  std::string marker_;  // OVIX_SERVICE_MANAGER=<this session's socket>
  // SIGTERM or SIGHUP came (or any signal while the platform started): end as soon as possible.
  bool stopRequested_ = false;
  pid_t manager_ = -1;
  pid_t demoHost_ = -1;
  pid_t command_ = -1;
  std::optional<int> commandStatus_;
};

}  // namespace

int main(int argc, char** argv) {
  bool demo = false;
  ovix::common::CommandLine args(kProgram, kUsage, {}, argc, argv);
  while (args.next() && !args.isOperand()) {
    if (args.is("--demo")) {
      demo = true;
    } else {
      args.unknownOption();
    }
  }
  if (args.finished()) return *args.finished();
  const std::vector<std::string> command = args.rest();
  if (command.empty()) return args.fail("no command given");

  Session session;
  if (!session.valid()) {
    std::fprintf(stderr, "%s: cannot watch for signals: %s\n", kProgram, std::strerror(errno));
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovix-session.XXXXXX";
  if (!::mkdtemp(folder.data())) {
    std::fprintf(stderr, "%s: cannot make a folder in %s: %s\n", kProgram,
                 tmp && *tmp ? tmp : "/tmp", std::strerror(errno));
    return 1;
  }
  const std::string socketPath = folder + "/servicemanager";
  ::setenv(ovix::kServiceManagerPathVariable, socketPath.c_str(), 1);

  int exitStatus = 1;
  if (session.startManager(socketPath) && (!demo || session.startDemo())) {
    if (std::optional<int> status = session.runCommand(command)) {
      exitStatus = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }
  }
  session.stopEverything();
  removeFolder(folder);
  return exitStatus;
}
