// The platform's programs as users start them: ovix-servicemanager, ovix-session, ovix-stub.
#include <fstream>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "socket.h"

namespace e2e {
namespace {

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Processes whose environment names `socket`: everything a session started against it.
int processesUsing(const std::string& socket) {
  const std::string needle = "OVIX_SERVICE_MANAGER=" + socket;
  int count = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream environ(std::string("/proc/") + entry->d_name + "/environ");
    std::string variable;
    while (std::getline(environ, variable, '\0')) count += variable == needle;
  }
  ::closedir(proc);
  return count;
}

TEST(ServiceManagerProgram, RefusesToStartWhereAManagerIsRunning) {
  Platform platform;
  Result result = run({binaryPath("ovix-servicemanager"), "--socket", platform.socket()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ovix-servicemanager: a service manager is already running at " +
                            platform.socket() + "\n");
  EXPECT_TRUE(exists(platform.socket()));  // the running one keeps its socket
}

TEST(ServiceManagerProgram, ReplacesAStaleSocketAndRemovesItsOwnOnSigterm) {
  TempDir dir;
  const std::string path = dir.path() + "/sm";
  {  // a socket file that nobody listens on any more
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  pid_t manager = start({binaryPath("ovix-servicemanager"), "--socket", path}, {}, true);
  Result result = run({binaryPath("tarvik"), "list"}, {{"OVIX_SERVICE_MANAGER", path}});
  EXPECT_EQ(result.out, "Found 0 services:\n");
  ::kill(manager, SIGTERM);
  EXPECT_EQ(waitFor(manager, 10), 0);
  EXPECT_FALSE(exists(path));
}

TEST(ServiceManagerProgram, TakesItsPathFromTheEnvironmentAndStopsOnSigint) {
  TempDir dir;
  const std::string path = dir.path() + "/nested/folder/sm";
  pid_t manager =
      start({binaryPath("ovix-servicemanager")}, {{"OVIX_SERVICE_MANAGER", path}}, true);
  EXPECT_TRUE(exists(path));
  ::kill(manager, SIGINT);
  EXPECT_EQ(waitFor(manager, 10), 0);
  EXPECT_FALSE(exists(path));
}

TEST(ServiceManagerProgram, NeverReplacesAFileThatIsNotASocket) {
  TempDir dir;
  const std::string path = dir.path() + "/precious";
  std::ofstream(path) << "data";
  Result result = run({binaryPath("ovix-servicemanager"), "--socket", path});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "ovix-servicemanager: " + path + " exists and is not a socket; not replacing it\n");
  EXPECT_TRUE(exists(path));
  result = run({binaryPath("ovix-servicemanager"), "--bogus"});
  EXPECT_EQ(result.status, 2);
}

TEST(ServiceManagerProgram, ServesASocketItIsHandedBySocketActivation) {
  TempDir dir;
  const std::string path = dir.path() + "/activated";
  pid_t manager = ::fork();
  if (manager == 0) {
    // As systemd does it: the listening socket on descriptor 3, named by LISTEN_FDS and LISTEN_PID.
    ovix::UniqueFd listener = ovix::listenSeqpacket(path);
    ::dup2(listener.get(), 3);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    const std::string program = binaryPath("ovix-servicemanager");
    ::execl(program.c_str(), program.c_str(), "--socket", (dir.path() + "/unused").c_str(),
            nullptr);
    std::_Exit(127);
  }
  const Environment env = {{"OVIX_SERVICE_MANAGER", path}};
  Result result;
  for (int i = 0; i < 500; ++i) {
    result = run({binaryPath("tarvik"), "list"}, env);
    if (result.status == 0) break;
    ::usleep(10000);
  }
  EXPECT_EQ(result.out, "Found 0 services:\n");
  EXPECT_FALSE(exists(dir.path() + "/unused"));
  ::kill(manager, SIGTERM);
  EXPECT_EQ(waitFor(manager, 10), 0);
  EXPECT_TRUE(exists(path));  // the socket is its activator's, and stays
}

TEST(SessionProgram, RunsACommandAgainstTheDemoServicesAndCleansUp) {
  Result result = run({binaryPath("ovix-session"), "--demo", "--", "/bin/sh", "-c",
                       "echo $OVIX_SERVICE_MANAGER; " + binaryPath("tarvik") + " list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const std::string socket = result.out.substr(0, result.out.find('\n'));
  EXPECT_EQ(result.out.substr(socket.size() + 1),
            "Found 4 services:\n"
            "0\tdemo.activity: [ovix.demo.IActivityManager]\n"
            "1\tdemo.counter: [ovix.demo.ICounter]\n"
            "2\tdemo.echo: [ovix.demo.IEcho]\n"
            "3\tdemo.greeter: [ovix.demo.IGreeter]\n");
  EXPECT_FALSE(exists(socket.substr(0, socket.rfind('/'))));  // the folder is gone
  EXPECT_EQ(processesUsing(socket), 0);
}

TEST(SessionProgram, PassesOnTheCommandsStatusAndStopsWhatItLeftBehind) {
  Result result = run({binaryPath("ovix-session"), "/bin/sh", "-c",
                       "echo $OVIX_SERVICE_MANAGER; " + binaryPath("ovix-stub") +
                           " --background left=behind && exit 7"});
  EXPECT_EQ(result.status, 7);
  const std::string socket = result.out.substr(0, result.out.find('\n'));
  EXPECT_EQ(processesUsing(socket), 0);  // the background host went with the manager

  result = run({binaryPath("ovix-session"), "/bin/sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(result.status, 128 + SIGTERM);
  result = run({binaryPath("ovix-session"), "--", "/nonexistent/command"});
  EXPECT_EQ(result.status, 127);
  EXPECT_EQ(result.err,
            "ovix-session: cannot run /nonexistent/command: No such file or directory\n");
  result = run({binaryPath("ovix-session")});
  EXPECT_EQ(result.status, 2);
  result = run({binaryPath("ovix-session"), "--demox", "true"});
  EXPECT_EQ(result.status, 2);
}

TEST(StubProgram, RejectsBadSpecsWithStatus2) {
  Platform platform;
  for (const std::string& spec : {std::string("noequals"), std::string("=iface"), std::string("!"),
                                  std::string(256, 'n') + "=i"}) {
    Result result = run({binaryPath("ovix-stub"), "ok=i", spec}, platform.env());
    EXPECT_EQ(result.status, 2) << spec;
    EXPECT_EQ(result.err.rfind("ovix-stub: bad service spec '" + spec + "'", 0), 0u) << result.err;
  }
  Result result = run({binaryPath("ovix-stub"), "a=i", "a=j"}, platform.env());
  EXPECT_EQ(result.status, 2);
  result = run({binaryPath("ovix-stub")}, platform.env());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(platform.tarvik({"list"}).out, "Found 0 services:\n");  // nothing half-registered
}

TEST(StubProgram, RunsInTheBackgroundOnceRegisteredAndLetsGoOfTheCallersStreams) {
  Platform platform;
  // run() reads the streams to their end: it returns only if the background host let go of them.
  Result result =
      run({binaryPath("ovix-stub"), "--background", "bg=b.I", "q!", "e="}, platform.env(), 20);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(platform.tarvik({"list"}).out, "Found 3 services:\n0\tbg: [b.I]\n1\te: []\n2\tq: []\n");

  // The same user may take a name over from its own live host.
  result = run({binaryPath("ovix-stub"), "--background", "bg=again"}, platform.env());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(platform.tarvik({"list"}).out,
            "Found 3 services:\n0\tbg: [again]\n1\te: []\n2\tq: []\n");
  TempDir dir;
  result = run({binaryPath("ovix-stub"), "x=y"}, {{"OVIX_SERVICE_MANAGER", dir.path() + "/none"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ovix-stub: cannot reach the service manager at " + dir.path() +
                            "/none: DEAD_OBJECT\n");
}

}  // namespace
}  // namespace e2e
