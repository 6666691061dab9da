/*
 * Runs the project's programs as child processes for end-to-end tests. spawn forks, sets the
 * environment, redirects the standard streams, sets any descriptor limit and runs a caller's hook,
 * then execs. run captures output in memory files and waits with a timeout; start can wait for a
 * readiness line instead. programFolder decides once whether programs must be copied to a folder
 * the other user can reach. Platform owns a TempDir, a manager on a socket inside it, and the
 * hosts it started; on destruction it stops the manager with SIGTERM before ending the hosts.
 * Helpers read /proc for descriptor counts, resident memory and processes naming a socket.
 */
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "readiness.h"

namespace e2e {
namespace {

// pread from offset 0 is needed because the child's writes share this descriptor's file offset,
// which they leave at the end; a plain read would return nothing.
std::string readAll(int fd) {
  std::string text;
  char buffer[8192];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += n) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Folds a wait status into one number: a program killed by SIGKILL (9) gives 128 + 9 = 137, as
// Result::status documents.
int statusOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// The argument array is built before the fork. In the child this function never returns: a failed
// exec ends it with 127. The parent gets the pid, or -1 when fork fails.
pid_t spawn(const std::vector<std::string>& argv, const Environment& env, int out, int err,
            int keepFd, unsigned maxFiles, const std::function<void()>& inChild) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  // The memfds passed as out and err are close-on-exec as well; dup2 clears that flag only on the
  // new descriptors 0, 1 and 2.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);  // the program gets no descriptor of ours
  ::dup2(null, 0);
  ::dup2(out >= 0 ? out : null, 1);
  ::dup2(err >= 0 ? err : null, 2);
  // keepFd is the readiness writer. Clearing its close-on-exec flag lets it survive the exec under
  // the number given in --ready-fd.
  if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
  // The soft and hard limits are set alike, so the program cannot raise its own limit back.
  if (maxFiles > 0) {
    const rlimit limit{maxFiles, maxFiles};
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (inChild) inChild();
  ::execv(args[0], args.data());
  // _Exit rather than exit: the child must not run atexit handlers inherited from the test, such
  // as the one that removes the copied program folder.
  std::_Exit(127);
}

}  // namespace

const char* const kUsage =
    "Usage: tarvik [-h|-?]\n"
    "       tarvik list\n"
    "       tarvik check SERVICE\n"
    "       tarvik call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

namespace {

// Whether the user kOtherUid can run the programs where the build put them.
bool otherUserCanRun(const std::string& program) {
  // Only the forked child drops privileges. Status 100 from becomeOtherUser, status 1, or a
  // timeout (-1) all count as unable to run.
  const pid_t child = ::fork();
  if (child == 0) {
    becomeOtherUser();
    std::_Exit(::access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  return waitFor(child, 10) == 0;
}

// The folder the tests run the programs from. Tests run parts of themselves as another user, who
// must be able to start the programs too; when the build folder is out of that user's reach (a
// checkout under /root, say), each program is copied, as it is first asked for, to a folder anyone
// may read. The programs are static and find each other beside themselves, so a copy runs as the
// original does.
struct ProgramFolder {
  std::string built = OVIX_BIN_DIR;
  std::string path = built;
  bool copies = false;
};

// Each program is copied once: the access check skips names already executable in the copy folder.
// A failed copy records a non-fatal test failure.
void copyForOthers(const ProgramFolder& folder, const std::string& name) {
  const std::string to = folder.path + "/" + name;
  if (::access(to.c_str(), X_OK) == 0) return;
  const std::string command =
      "cp '" + folder.built + "/" + name + "' '" + to + "' && chmod 0755 '" + to + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << "cannot copy " << name << " for another user";
}

const ProgramFolder& programFolder() {
  // Initialized once on first use; later calls reuse the decision and the folder.
  static const ProgramFolder folder = [] {
    ProgramFolder f;
    // Only root can become the other user, so a non-root run, or a build folder the other user can
    // already reach, keeps the built programs in place.
    if (::geteuid() != 0 || otherUserCanRun(f.built + "/tarvik")) return f;
    char templ[] = "/tmp/ovix-programs.XXXXXX";
    // If the folder cannot be made or opened to others, the build folder is used as it is.
    if (!::mkdtemp(templ) || ::chmod(templ, 0755) != 0) return f;
    f.path = templ;
    f.copies = true;
    // The platform's own programs at once: a test may ask for them from a child already running
    // as the other user, who could not make the copy.
    for (const char* program :
         {"tarvik", "ovix-servicemanager", "ovix-session", "ovix-stub", "ovix-demo"}) {
      copyForOthers(f, program);
    }
    // Held in a static so the captureless lambda given to atexit can reach it.
    static const std::string removeAtExit = f.path;
    // FTW_DEPTH removes each file before its folder, and FTW_PHYS removes symbolic links rather
    // than following them.
    std::atexit([] {
      ::nftw(
          removeAtExit.c_str(),
          [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
    });
    return f;
  }();
  return folder;
}

}  // namespace

std::string binaryPath(const std::string& name) {
  const ProgramFolder& folder = programFolder();
  if (folder.copies) {
    copyForOthers(folder, name);
    if (name == "ovix-session") {  // it starts these from beside itself
      copyForOthers(folder, "ovix-servicemanager");
      copyForOthers(folder, "ovix-demo");
    }
  }
  return folder.path + "/" + name;
}

// Polls waitpid once a millisecond: 10 s allows 10000 polls, so the real wait is a little longer.
// It also returns -1 when waitpid fails, for example for a pid already reaped or not a child.
int waitFor(pid_t pid, int timeoutSeconds) {
  const timespec pause{0, 1000 * 1000};
  for (long waited = 0; waited < timeoutSeconds * 1000L; ++waited) {
    int status;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return statusOf(status);
    if (done < 0) return -1;
    ::nanosleep(&pause, nullptr);
  }
  return -1;
}

Result run(const std::vector<std::string>& argv, const Environment& env, int timeoutSeconds,
           const std::function<void()>& inChild) {
  // Memory files hold any amount of output. A pipe that nobody read until the child ended could
  // fill up and block the child.
  const int out = ::memfd_create("stdout", MFD_CLOEXEC);
  const int err = ::memfd_create("stderr", MFD_CLOEXEC);
  Result result;
  pid_t pid = spawn(argv, env, out, err, -1, 0, inChild);
  result.status = waitFor(pid, timeoutSeconds);
  // On timeout the child is killed and reaped so nothing is left behind; whatever it had written
  // is still read below.
  if (result.status < 0) {
    ADD_FAILURE() << argv[0] << " did not finish within " << timeoutSeconds << " s";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  result.out = readAll(out);
  result.err = readAll(err);
  ::close(out);
  ::close(err);
  return result;
}

pid_t start(std::vector<std::string> argv, const Environment& env, bool waitForReady,
            unsigned maxFiles, const std::function<void()>& inChild) {
  ovix::common::ReadinessPipe ready;
  if (waitForReady) {
    EXPECT_TRUE(ready.valid());
    // Appends "--ready-fd N" with the pipe's write end as N.
    ready.addOption(&argv);
  }
  // Diagnostics show in the test's output.
  pid_t pid = spawn(argv, env, -1, 2, waitForReady ? ready.writer() : -1, maxFiles, inChild);
  ready.closeWriter();
  if (waitForReady) {
    EXPECT_TRUE(ready.wait(30000)) << argv[0] << " did not report readiness";
  }
  return pid;
}

// Groups and gid must change before setuid: once the uid is no longer root, the process may no
// longer change them.
void becomeOtherUser() {
  // Root's supplementary groups go too: the child keeps nothing of root's.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) {
    std::_Exit(100);
  }
}

// Skips "." and ".." by their leading dot. A process that has gone, or whose folder cannot be
// opened, counts 0.
int descriptorCount(pid_t pid) {
  int count = 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// Samples every 100 ms and stops at the first two equal samples. After 100 pauses (10 s) it
// returns the last count, settled or not.
int settledDescriptorCount(pid_t pid) {
  int count = descriptorCount(pid);
  const timespec pause{0, 100 * 1000 * 1000};
  for (int i = 0; i < 100; ++i) {
    ::nanosleep(&pause, nullptr);
    const int now = descriptorCount(pid);
    if (now == count) break;
    count = now;
  }
  return count;
}

// The line reads like "VmRSS:   1234 kB"; atol skips the spaces after the colon and stops at "
// kB". Returns -1 when no such line is found.
long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

namespace {

// Matches the whole variable exactly, so a socket path that merely begins the same way does not
// count. Entries whose environ cannot be read contribute nothing.
std::vector<pid_t> pidsUsing(const std::string& socket) {
  const std::string needle = "OVIX_SERVICE_MANAGER=" + socket;
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream environ(std::string("/proc/") + entry->d_name + "/environ");
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      if (variable == needle) pids.push_back(std::atoi(entry->d_name));
    }
  }
  ::closedir(proc);
  return pids;
}

}  // namespace

int processesUsing(const std::string& socket) {
  return static_cast<int>(pidsUsing(socket).size());
}

// Repeats in 10 ms rounds, up to 500 (about 5 s), because a process killed in one round may have
// started others. It stops as soon as a scan finds none.
void killProcessesUsing(const std::string& socket) {
  const timespec pause{0, 10 * 1000 * 1000};
  for (int round = 0; round < 500; ++round) {
    const std::vector<pid_t> pids = pidsUsing(socket);
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    ::nanosleep(&pause, nullptr);
  }
}

// mkdtemp makes the folder with mode 0700.
TempDir::TempDir() {
  char templ[] = "/tmp/ovix-test.XXXXXX";
  EXPECT_NE(::mkdtemp(templ), nullptr);
  path_ = templ;
}

TempDir::~TempDir() {
  ::nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// dir_ is declared before socket_, so the folder exists and has its path by the time socket_ is
// built from it.
Platform::Platform(std::vector<std::string> managerArgs, unsigned maxFiles)
    : socket_(dir_.path() + "/sm"), managerArgs_(std::move(managerArgs)), maxFiles_(maxFiles) {
  startManager();
}

void Platform::startManager() {
  std::vector<std::string> argv = {binaryPath("ovix-servicemanager"), "--socket", socket_};
  argv.insert(argv.end(), managerArgs_.begin(), managerArgs_.end());
  // No environment is added. The manager is started with the readiness wait and the descriptor
  // limit given to the constructor.
  manager_ = start(argv, {}, true, maxFiles_);
}

// A successful kill must read back as 128 + SIGKILL, that is 137.
void Platform::killManager() {
  ::kill(manager_, SIGKILL);
  EXPECT_EQ(waitFor(manager_, 10), 128 + SIGKILL);
  manager_ = -1;
}

// Removing the pid keeps the destructor from signalling a process already reaped.
int Platform::waitForHost(pid_t host, int timeoutSeconds) {
  const int status = waitFor(host, timeoutSeconds);
  std::erase(hosts_, host);
  return status;
}

Platform::~Platform() {
  // A clean exit also says that no sanitizer found fault in the daemon or the hosts.
  if (manager_ > 0) {
    EXPECT_EQ(stopManager(), 0) << "ovix-servicemanager did not exit cleanly";
  }
  for (pid_t host : hosts_) {
    if (::kill(host, 0) != 0) continue;  // reaped by the test itself
    // Hosts outlive their manager; told to go, they end cleanly.
    ::kill(host, SIGTERM);
    const int status = waitFor(host, 10);
    EXPECT_EQ(status, 0) << "host " << host << (status < 0 ? " ignored SIGTERM" : " failed");
    if (status < 0) {
      ::kill(host, SIGKILL);
      ::waitpid(host, nullptr, 0);
    }
  }
}

// Returns -1 when no manager is running. manager_ is reset so the destructor does not stop it a
// second time.
int Platform::stopManager() {
  if (manager_ <= 0) return -1;
  ::kill(manager_, SIGTERM);
  int status = waitFor(manager_, 10);
  manager_ = -1;
  return status;
}

pid_t Platform::startStub(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {binaryPath("ovix-stub")};
  argv.insert(argv.end(), args.begin(), args.end());
  // Hosts get env() so they register with this manager; readiness means their services are
  // registered.
  pid_t pid = start(argv, env(), true);
  hosts_.push_back(pid);
  return pid;
}

Result Platform::tarvik(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {binaryPath("tarvik")};
  argv.insert(argv.end(), args.begin(), args.end());
  // env() points the tool at this platform's socket.
  return run(argv, env());
}

}  // namespace e2e
