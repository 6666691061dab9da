// ovix-session: runs a command against a private service manager.
//
//   ovix-session [--demo] [--] COMMAND [ARG...]
//
// Starts ovix-servicemanager on a fresh socket in a private temporary folder (with --demo also
// the demo services, and waits until they are registered), runs COMMAND with
// OVIX_SERVICE_MANAGER set to that socket, then stops everything it started, removes the folder
// and exits with COMMAND's status (128+N when signal N ended it).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ovix/service_manager.h>

namespace {

constexpr const char* kProgram = "ovix-session";
constexpr const char* kUsage =
    "Usage: ovix-session [--demo] [--] COMMAND [ARG...]\n"
    "  Runs COMMAND against a private service manager; --demo also starts the demo services.\n";
constexpr int kReadyTimeoutMs = 10000;
constexpr int kLingerMs = 3000;  // how long processes left behind by COMMAND may take to go

sigset_t gHandledSignals;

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

// Starts `argv` with the signal mask of a fresh process. With `readyFd`, that descriptor stays
// open in the child (every other one of ours is close-on-exec).
pid_t spawn(const std::vector<std::string>& args, int readyFd = -1) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  sigprocmask(SIG_UNBLOCK, &gHandledSignals, nullptr);
  if (readyFd >= 0) ::fcntl(readyFd, F_SETFD, 0);
  ::execvp(argv[0], argv.data());
  const int error = errno;
  std::fprintf(stderr, "%s: cannot run %s: %s\n", kProgram, argv[0], std::strerror(error));
  std::_Exit(error == ENOENT ? 127 : 126);
}

// Starts a platform program that reports readiness with --ready-fd and waits for its report.
pid_t startAndWait(std::vector<std::string> args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  args.push_back("--ready-fd");
  args.push_back(std::to_string(pipeFds[1]));
  pid_t pid = spawn(args, pipeFds[1]);
  ::close(pipeFds[1]);
  pollfd p{pipeFds[0], POLLIN, 0};
  char byte = 0;
  bool ready = pid > 0 && ::poll(&p, 1, kReadyTimeoutMs) == 1 && ::read(pipeFds[0], &byte, 1) == 1;
  ::close(pipeFds[0]);
  if (!ready) {
    std::fprintf(stderr, "%s: %s did not start\n", kProgram, args[0].c_str());
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return -1;
  }
  return pid;
}

void stopAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Processes that COMMAND left behind were re-parented to us (we are a subreaper). Hosts exit on
// their own once the manager has gone; whatever is still there after a grace period is killed.
void reapLeftovers() {
  const timespec pause{0, 10 * 1000 * 1000};
  for (int waited = 0; waited < kLingerMs; waited += 10) {
    pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid < 0) return;  // no child left
    if (pid == 0) ::nanosleep(&pause, nullptr);
  }
  const std::string self = std::to_string(::getpid());
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const std::string statPath = std::string("/proc/") + entry->d_name + "/stat";
      FILE* file = std::fopen(statPath.c_str(), "re");
      if (!file) continue;
      char line[512] = {};
      [[maybe_unused]] char* read = std::fgets(line, sizeof line, file);
      std::fclose(file);
      const char* afterName = std::strrchr(line, ')');
      int parent = 0;
      if (afterName && std::sscanf(afterName + 1, " %*c %d", &parent) == 1 &&
          std::to_string(parent) == self) {
        ::kill(std::atoi(entry->d_name), SIGKILL);
      }
    }
    ::closedir(proc);
  }
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

void removeFolder(const std::string& folder) {
  ::nftw(
      folder.c_str(),
      [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// Waits for `command`, passing on the signals meant for the whole session. Returns its wait status.
int waitForCommand(pid_t command) {
  sigset_t waitFor = gHandledSignals;
  sigaddset(&waitFor, SIGCHLD);
  for (;;) {
    int status;
    pid_t pid = ::waitpid(command, &status, WNOHANG);
    if (pid == command) return status;
    siginfo_t info;
    int signal = ::sigwaitinfo(&waitFor, &info);
    if (signal > 0 && signal != SIGCHLD) ::kill(command, signal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool demo = false;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (std::strcmp(argv[first], "--demo") == 0) {
      demo = true;
    } else if (std::strcmp(argv[first], "--") == 0) {
      ++first;
      break;
    } else if (std::strcmp(argv[first], "--help") == 0 || std::strcmp(argv[first], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "%s: unknown option %s\n%s", kProgram, argv[first], kUsage);
      return 2;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr, "%s: no command given\n%s", kProgram, kUsage);
    return 2;
  }

  // Ctrl-C and friends go to the command; the session itself stays to clean up.
  sigemptyset(&gHandledSignals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&gHandledSignals, signal);
  sigset_t blocked = gHandledSignals;
  sigaddset(&blocked, SIGCHLD);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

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
  pid_t manager = startAndWait({siblingPath("ovix-servicemanager"), "--socket", socketPath});
  pid_t demoHost = -1;
  if (manager > 0 && demo) demoHost = startAndWait({siblingPath("ovix-demo")});
  if (manager > 0 && (!demo || demoHost > 0)) {
    std::vector<std::string> command(argv + first, argv + argc);
    pid_t child = spawn(command);
    if (child > 0) {
      const int status = waitForCommand(child);
      exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  stopAndReap(demoHost);
  stopAndReap(manager);
  reapLeftovers();
  removeFolder(folder);
  return exitStatus;
}
