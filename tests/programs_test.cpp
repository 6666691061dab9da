// The platform's programs as users start them: ovix-servicemanager, ovix-session, ovix-stub.
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "wire/socket.h"

namespace e2e {
namespace {

// lstat does not follow a symlink, so any directory entry at the path counts, a socket file
// included.
bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Platform already runs a manager on its socket; a second one aimed there must end with status 1
// and leave the first one's socket in place.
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
    // Bound and then closed without listen: the file stays, but a connect to it is refused, which
    // the manager takes as stale.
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
  // SIGTERM must end the manager with status 0 and have it unlink its socket.
  EXPECT_EQ(waitFor(manager, 10), 0);
  EXPECT_FALSE(exists(path));
}

TEST(ServiceManagerProgram, TakesItsPathFromTheEnvironmentAndStopsOnSigint) {
  TempDir dir;
  // Neither folder exists; the manager, given only OVIX_SERVICE_MANAGER, makes them and binds
  // there.
  const std::string path = dir.path() + "/nested/folder/sm";
  pid_t manager =
      start({binaryPath("ovix-servicemanager")}, {{"OVIX_SERVICE_MANAGER", path}}, true);
  EXPECT_TRUE(exists(path));
  ::kill(manager, SIGINT);
  // SIGINT stops it the same way: status 0 and no socket left.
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

// Moves `fd` to descriptor 3 and lets it through the exec, as a socket unit hands its socket to
// the service it starts, with LISTEN_FDS and LISTEN_PID naming it. Runs in the child.
void handOverAsActivated(int fd, int count = 1) {
  // A descriptor already at 3 is left in place; otherwise dup2 moves it there, since LISTEN_FDS
  // counts descriptors from 3.
  if (fd >= 0 && fd != 3) {
    ::dup2(fd, 3);  // the copy is not close-on-exec
    ::close(fd);
  }
  // Clears close-on-exec on 3 however it arrived, above all when fd was 3 already and no dup2 ran;
  // a negative fd only sets the variables. getpid in the child is also the pid after exec, so
  // LISTEN_PID names the started program.
  if (fd >= 0) ::fcntl(3, F_SETFD, 0);
  ::setenv("LISTEN_FDS", std::to_string(count).c_str(), 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
}

// Returns a descriptor of the given type bound at path, listening with a backlog of 8 when asked,
// or -1 when bind or listen fails.
int boundSocket(int type, const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, type, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (listening && ::listen(fd, 8) != 0) return -1;
  return fd;
}

TEST(ServiceManagerProgram, ServesASocketItIsHandedBySocketActivation) {
  TempDir dir;
  const std::string path = dir.path() + "/activated";
  ovix::UniqueFd listener = ovix::listenSeqpacket(path);
  // The hook hands the listener over as descriptor 3; the --socket path must stay unused, since an
  // activated manager serves what it was handed.
  pid_t manager = start({binaryPath("ovix-servicemanager"), "--socket", dir.path() + "/unused"}, {},
                        false, 0, [&] { handOverAsActivated(listener.get()); });
  // Closing the test's own copy leaves the manager's copy as the socket's only listener.
  listener.reset();
  // The socket listens before the manager starts: the first connection waits to be accepted.
  Result result = run({binaryPath("tarvik"), "list"}, {{"OVIX_SERVICE_MANAGER", path}}, 20);
  EXPECT_EQ(result.out, "Found 0 services:\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(exists(dir.path() + "/unused"));
  ::kill(manager, SIGTERM);
  EXPECT_EQ(waitFor(manager, 10), 0);  // the stop signal is heard, not spun on
  EXPECT_TRUE(exists(path));           // the socket is its activator's, and stays
}

TEST(ServiceManagerProgram, RefusesAnythingButOneListeningSeqpacketSocketFromActivation) {
  TempDir dir;
  const std::string socket = dir.path() + "/s";
  const std::string notServable =
      "descriptor 3, which is not a listening Unix sequenced-packet socket: it is ";
  const struct {
    std::function<void()> handOver;
    std::string problem;
  } cases[] = {
      {[] {
         ::close(3);
         handOverAsActivated(-1);
       },
       notServable + "not open"},
      {[] { handOverAsActivated(::open("/dev/null", O_RDONLY)); }, notServable + "not a socket"},
      {[&] { handOverAsActivated(boundSocket(SOCK_STREAM, socket, true)); },
       notServable + "a stream socket"},
      {[&] { handOverAsActivated(boundSocket(SOCK_DGRAM, socket, false)); },
       notServable + "a datagram socket"},
      {[&] { handOverAsActivated(boundSocket(SOCK_SEQPACKET, socket, false)); },
       notServable + "a socket that is not listening"},
      {[] { handOverAsActivated(::socket(AF_INET, SOCK_STREAM, 0)); },
       notServable + "not a Unix socket"},
      {[&] {
         // release keeps the temporary from closing the listener; dup2 then puts a second copy at
         // 4, so two descriptors match LISTEN_FDS=2.
         handOverAsActivated(ovix::listenSeqpacket(socket).release(), 2);
         ::dup2(3, 4);
       },
       "2 sockets; the manager serves exactly one"},
  };
  for (const auto& c : cases) {
    ::unlink(socket.c_str());
    Result result = run({binaryPath("ovix-servicemanager"), "--socket", dir.path() + "/unused"}, {},
                        10, c.handOver);
    EXPECT_EQ(result.status, 1) << c.problem;
    EXPECT_EQ(result.err, "ovix-servicemanager: socket activation handed over " + c.problem + "\n");
    EXPECT_FALSE(exists(dir.path() + "/unused"));  // no falling back to a socket of its own
  }
}

TEST(ServiceManagerProgram, RaisesItsSoftDescriptorLimitToTheHardLimit) {
  TempDir dir;
  // Soft limit 64, hard 4096, set in the child before exec; the manager must lift its soft limit
  // to 4096.
  const rlimit low{64, 4096};
  pid_t manager = start({binaryPath("ovix-servicemanager"), "--socket", dir.path() + "/sm"}, {},
                        true, 0, [&] { ::setrlimit(RLIMIT_NOFILE, &low); });
  std::ifstream limits("/proc/" + std::to_string(manager) + "/limits");
  std::string line;
  // /proc/<pid>/limits has one line per limit; this skips to the one starting "Max open files",
  // whose next two fields after the label are the soft and hard values.
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::strlen("Max open files")));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "4096");
  EXPECT_EQ(hard, "4096");
  ::kill(manager, SIGTERM);
  EXPECT_EQ(waitFor(manager, 10), 0);
}

TEST(ServiceManagerProgram, MakesItsFoldersAndSocketReachableWhateverTheUmask) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // reachable by the other user
  // From the strictest umask to none, the folders must end up 0755 and the socket 0666 each time,
  // whatever the umask would have left.
  for (mode_t umask : {077, 027, 0}) {
    const std::string top = dir.path() + "/u" + std::to_string(umask);
    const std::string path = top + "/nested/sm";
    pid_t manager = start({binaryPath("ovix-servicemanager"), "--socket", path}, {}, true, 0,
                          [umask] { ::umask(umask); });
    for (const auto& [file, mode] : {std::pair{top, 0755}, {top + "/nested", 0755}, {path, 0666}}) {
      struct stat info {};
      ::lstat(file.c_str(), &info);
      EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(mode)) << file << " umask " << umask;
    }
    if (::geteuid() == 0) {  // a user who is neither root nor the manager's reaches it
      pid_t other = ::fork();
      if (other == 0) {
        // setgid must come before setuid, which gives up the right to change the group. Exit 100
        // tells a failed switch apart from 1, a failed connect; _Exit skips the forked copy's exit
        // handlers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(100);
        std::_Exit(ovix::connectSeqpacket(path).valid() ? 0 : 1);
      }
      EXPECT_EQ(waitFor(other, 10), 0) << "umask " << umask;
    }
    ::kill(manager, SIGTERM);
    EXPECT_EQ(waitFor(manager, 10), 0);
  }
}

// Runs the manager at `path` and expects it to refuse, with `problem`, before it listens.
void expectRefusal(const std::string& path, const std::string& problem) {
  Result result = run({binaryPath("ovix-servicemanager"), "--socket", path}, {}, 10);
  EXPECT_EQ(result.status, 1) << path;
  EXPECT_EQ(result.err, "ovix-servicemanager: " + problem + "\n");
}

TEST(ServiceManagerProgram, NeverTakesOverASocketInUseOrAPathItCannotBind) {
  TempDir dir;
  // A live server of another type refuses our kind of connection with EPROTOTYPE, not
  // ECONNREFUSED: it is in use, not stale.
  const std::string stream = dir.path() + "/stream";
  const int server = boundSocket(SOCK_STREAM, stream, true);
  expectRefusal(stream,
                stream + " is another program's socket (of another type); not replacing it");
  // The server still accepts a connect after the refusal, so the manager neither unlinked nor
  // rebound its path.
  const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stream.c_str());
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "the other program's socket is gone";
  ::close(client);
  ::close(server);

  const std::string datagram = dir.path() + "/datagram";
  // A bound datagram socket that never listens still counts as another program's, and stays.
  const int bound = boundSocket(SOCK_DGRAM, datagram, false);
  expectRefusal(datagram,
                datagram + " is another program's socket (of another type); not replacing it");
  EXPECT_TRUE(exists(datagram));
  ::close(bound);

  // Too long for sun_path; the refusal gives the path's length and the 107-byte limit.
  const std::string tooLong = dir.path() + "/" + std::string(120, 'x');
  expectRefusal(tooLong, "cannot listen at " + tooLong + ": socket path too long (" +
                             std::to_string(tooLong.size()) + " bytes, at most 107)");
}

TEST(ServiceManagerProgram, RefusesAFolderOthersCanWriteUnlessStickyAndTheSocketIsOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // Makes a folder owned by owner with exactly mode: mkdir's mode is masked by the umask, so chmod
  // sets the bits afterwards.
  const auto folder = [&](const char* name, mode_t mode, uid_t owner = 0) {
    const std::string path = dir.path() + "/" + name;
    ::mkdir(path.c_str(), 0700);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    ::chmod(path.c_str(), mode);
    return path;
  };
  // Whoever can write the folder can swap the socket's path between the manager's checks and its
  // use of the path. (Every shape of the rule: SocketTrust in ovix/lib.)
  const std::string open = folder("open", 0777);
  // 0777 lets any user write the folder, so the manager refuses before binding there.
  expectRefusal(open + "/sm", "the socket's folder " + open +
                                  " is writable by other users (mode 0777); make it writable only "
                                  "by root and uid 0, or sticky");

  // In a sticky folder others may add files but not touch ours: the manager serves there, but
  // never replaces another user's socket, not even one that looks stale.
  const std::string sticky = folder("sticky", 01777);
  const std::string planted = sticky + "/sm";
  // The child becomes uid 65534 and leaves a bound, non-listening socket in the sticky folder, one
  // that would look stale.
  pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(100);
    std::_Exit(boundSocket(SOCK_SEQPACKET, planted, false) >= 0 ? 0 : 1);
  }
  ASSERT_EQ(waitFor(other, 10), 0);
  expectRefusal(planted, planted +
                             " belongs to uid 65534, in a folder that others can write; "
                             "not replacing it");
  struct stat info {};
  EXPECT_EQ(::lstat(planted.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);

  const std::string ours = sticky + "/ours";
  // A path no one holds in the same sticky folder is served, and unlinked again on SIGTERM.
  pid_t manager = start({binaryPath("ovix-servicemanager"), "--socket", ours}, {}, true);
  EXPECT_TRUE(exists(ours));
  ::kill(manager, SIGTERM);
  EXPECT_EQ(waitFor(manager, 10), 0);
  EXPECT_FALSE(exists(ours));
}

TEST(SessionProgram, RunsACommandAgainstTheDemoServicesAndCleansUp) {
  // The shell prints the session's socket path on its first line, then tarvik's list of the demo
  // services.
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
  // Cutting at the last slash gives the socket's folder, which the session must remove when the
  // command ends.
  EXPECT_FALSE(exists(socket.substr(0, socket.rfind('/'))));  // the folder is gone
  EXPECT_EQ(processesUsing(socket), 0);
}

TEST(SessionProgram, PassesOnTheCommandsStatusAndStopsWhatItLeftBehind) {
  // The background stub outlives the shell, which exits with 7; the session must pass 7 on and
  // still stop that stub.
  Result result = run({binaryPath("ovix-session"), "/bin/sh", "-c",
                       "echo $OVIX_SERVICE_MANAGER; " + binaryPath("ovix-stub") +
                           " --background left=behind && exit 7"});
  EXPECT_EQ(result.status, 7);
  const std::string socket = result.out.substr(0, result.out.find('\n'));
  EXPECT_EQ(processesUsing(socket), 0);  // the session stopped the background host

  result = run({binaryPath("ovix-session"), "/bin/sh", "-c", "kill -TERM $$"});
  // A command killed by a signal ends the session with 128 plus the signal number, 143 for
  // SIGTERM, as a shell reports it.
  EXPECT_EQ(result.status, 128 + SIGTERM);
  result = run({binaryPath("ovix-session"), "--", "/nonexistent/command"});
  // 127, a shell's status for a command not found, with strerror's text in the message.
  EXPECT_EQ(result.status, 127);
  EXPECT_EQ(result.err,
            "ovix-session: cannot run /nonexistent/command: No such file or directory\n");
  // No command at all, or an unknown option, is a command-line error with status 2.
  result = run({binaryPath("ovix-session")});
  EXPECT_EQ(result.status, 2);
  result = run({binaryPath("ovix-session"), "--demox", "true"});
  EXPECT_EQ(result.status, 2);
}

TEST(StubProgram, RejectsBadSpecsWithStatus2) {
  Platform platform;
  // No '=', an empty name before '=' or before '!', and a 256-character name, one over the 255 in
  // the manager's rule for names.
  for (const std::string& spec : {std::string("noequals"), std::string("=iface"), std::string("!"),
                                  std::string(256, 'n') + "=i"}) {
    // The good spec "ok=i" comes first, yet nothing may be registered: the list below stays empty.
    Result result = run({binaryPath("ovix-stub"), "ok=i", spec}, platform.env());
    EXPECT_EQ(result.status, 2) << spec;
    EXPECT_EQ(result.err.rfind("ovix-stub: bad service spec '" + spec + "'", 0), 0u) << result.err;
  }
  // The same name twice in one command is also refused with status 2.
  Result result = run({binaryPath("ovix-stub"), "a=i", "a=j"}, platform.env());
  EXPECT_EQ(result.status, 2);
  result = run({binaryPath("ovix-stub")}, platform.env());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(platform.tarvik({"list"}).out, "Found 0 services:\n");  // nothing half-registered
}

TEST(StubProgram, RunsInTheBackgroundOnceRegisteredAndLetsGoOfTheCallersStreams) {
  Platform platform;
  // run() reads the streams to their end: it returns only if the background host let go of them.
  // Each ends with the platform's manager.
  Result result = run({binaryPath("ovix-stub"), "--background", "--no-reconnect", "bg=b.I", "q!",
                       "e="},
                      platform.env(), 20);
  // With --background the command returns 0 once the names are registered, writing nothing to
  // standard output.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  // "q!" and "e=" register names with no interfaces, shown as []; the list is sorted by name.
  EXPECT_EQ(platform.tarvik({"list"}).out, "Found 3 services:\n0\tbg: [b.I]\n1\te: []\n2\tq: []\n");

  // The same user may take a name over from its own live host.
  result =
      run({binaryPath("ovix-stub"), "--background", "--no-reconnect", "bg=again"}, platform.env());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(platform.tarvik({"list"}).out,
            "Found 3 services:\n0\tbg: [again]\n1\te: []\n2\tq: []\n");
  TempDir dir;
  // With no manager at the path, the stub ends with status 1 and gives the same advice as
  // ovix-demo.
  result = run({binaryPath("ovix-stub"), "x=y"}, {{"OVIX_SERVICE_MANAGER", dir.path() + "/none"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ovix-stub: no service manager at " + dir.path() +
                            "/none; start ovix-servicemanager, or run this command under "
                            "ovix-session\n");
}

}  // namespace
}  // namespace e2e
