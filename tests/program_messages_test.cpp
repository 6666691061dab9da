// What the platform's programs tell people: their command lines, and what to do when the manager
// cannot be used.
#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ovix/service_manager.h>

#include "wire/frame.h"
#include "harness.h"
#include "other_user.h"
#include "wire/socket.h"

namespace e2e {
namespace {

using ovix::sp;

// The programs whose help and version output the first test checks; each needs an entry in that
// test's options map, since options.at throws std::out_of_range for a missing key and fails the
// test.
const char* const kPrograms[] = {"ovix-servicemanager", "ovix-session", "ovix-stub", "ovix-demo",
                                 "ovix-idl"};

// Both help spellings must exit 0 with nothing on standard error and print text beginning "Usage:
// <program> ", whose synopsis shows every option in brackets and a "<program> --help | --version"
// line; --version prints only the name, a space and OVIX_VERSION.
TEST(ProgramCommandLines, AnswerHelpAndVersionOnStandardOutputWithEveryOptionInTheSynopsis) {
  // The check looks for "[" followed by the option, so an option named only in the explanations
  // below the synopsis does not count.
  const std::map<std::string, std::vector<std::string>> options = {
      {"ovix-servicemanager", {"--socket", "--allow-uid", "--limit", "--ready-fd"}},
      {"ovix-session", {"--demo"}},
      {"ovix-stub", {"--background", "--log", "--delay", "--no-reconnect", "--ready-fd"}},
      {"ovix-demo", {"--background", "--no-reconnect", "--ready-fd"}},
      {"ovix-idl", {"--cpp"}},
  };
  for (const std::string program : kPrograms) {
    for (const char* help : {"--help", "-h"}) {
      Result result = run({binaryPath(program), help});
      EXPECT_EQ(result.status, 0) << program;
      EXPECT_EQ(result.err, "") << program;
      // rfind with a start position of 0 can only match at position 0, so this compares equal to 0
      // only when the output begins with the usage prefix.
      EXPECT_EQ(result.out.rfind("Usage: " + program + " ", 0), 0u) << result.out;
      // The synopsis is every line before the first explanation, which is indented by two.
      std::string synopsis;
      std::istringstream lines(result.out);
      // find_first_not_of(' ') gives the column of a line's first non-space: 0 for "Usage:
      // ovix-demo [--background]", 7 for a continuation indented by seven, and 2 for "
      // --background  ...", where the loop stops. A blank line gives npos and stays in the
      // synopsis.
      for (std::string line; std::getline(lines, line) && line.find_first_not_of(' ') != 2;) {
        synopsis += line + "\n";
      }
      for (const std::string& option : options.at(program)) {
        EXPECT_NE(synopsis.find("[" + option), std::string::npos) << program << " " << option;
      }
      // Help and version must be offered together on one synopsis line, with exactly this spacing.
      EXPECT_NE(synopsis.find(program + " --help | --version"), std::string::npos) << program;
    }
    Result result = run({binaryPath(program), "--version"});
    EXPECT_EQ(result.status, 0) << program;
    EXPECT_EQ(result.out, program + " " + OVIX_VERSION + "\n");
    EXPECT_EQ(result.err, "");
  }
}

// Each bad command line must end with status 2, nothing on standard output, and two lines on
// standard error: the program's name with the case's message, then the hint to run --help.
TEST(ProgramCommandLines, NameWhatIsWrongAndEndWithStatus2) {
  TempDir dir;
  // The folder is empty, so a program that wrongly got past its argument checks would find no
  // manager and end with status 1, not 2.
  const std::string socket = dir.path() + "/sm";  // nothing may start there
  // Each case gives the program, its arguments after the program path, and the text expected after
  // "<program>: ". The --limit cases cover an unknown name, a missing '=', zero and one past the
  // largest value; the --delay cases go one past each end of 0 to 3600000; the "--" case shows
  // that a word after "--" is read as a service spec.
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"ovix-servicemanager", {"--limit", "bogus=1"}, "--limit: unknown limit 'bogus'"},
      {"ovix-servicemanager", {"--limit", "names"}, "--limit: expected NAME=N: names"},
      {"ovix-servicemanager",
       {"--limit", "names=0"},
       "--limit: not a number from 1 to 1099511627776: names=0"},
      {"ovix-servicemanager",
       {"--limit", "queued-bytes=1099511627777"},
       "--limit: not a number from 1 to 1099511627776: queued-bytes=1099511627777"},
      {"ovix-servicemanager", {"--allow-uid", "nobody"}, "--allow-uid: not a user id: nobody"},
      {"ovix-servicemanager", {"--allow-uid", "-1"}, "--allow-uid: not a user id: -1"},
      {"ovix-servicemanager", {"--ready-fd", "x"}, "--ready-fd: not a descriptor number: x"},
      {"ovix-servicemanager", {"--bogus"}, "unknown option --bogus"},
      {"ovix-servicemanager", {"extra"}, "unexpected argument extra"},
      {"ovix-servicemanager", {"--socket"}, "--socket: missing value"},
      {"ovix-servicemanager", {"--socket", ""}, "--socket: empty path"},
      {"ovix-stub",
       {"--delay", "3600001", "a=b"},
       "--delay: not a number of milliseconds from 0 to 3600000: 3600001"},
      {"ovix-stub",
       {"--delay", "-5", "a=b"},
       "--delay: not a number of milliseconds from 0 to 3600000: -5"},
      {"ovix-stub", {"--ready-fd", "3x", "a=b"}, "--ready-fd: not a descriptor number: 3x"},
      {"ovix-stub", {"--log"}, "--log: missing value"},
      {"ovix-stub", {"--bogus", "a=b"}, "unknown option --bogus"},
      {"ovix-stub", {}, "no service given: expected NAME=INTERFACE or NAME!"},
      {"ovix-stub",
       {"--", "--background"},
       "bad service spec '--background': expected NAME=INTERFACE or NAME!"},
      {"ovix-session", {"--demox", "true"}, "unknown option --demox"},
      {"ovix-session", {"--demo"}, "no command given"},
      {"ovix-demo", {"--bogus"}, "unknown option --bogus"},
      {"ovix-demo", {"extra"}, "unexpected argument extra"},
      {"ovix-idl", {}, "no definition file"},
      {"ovix-idl", {"--compatible", "a.ovi"}, "--compatible takes two files, OLD and NEW"},
      {"ovix-idl",
       {"--describe", "--cpp", "d", "a.ovi"},
       "--cpp, --describe and --compatible do not go together"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {binaryPath(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Every program gets the empty folder's path as OVIX_SERVICE_MANAGER, whether or not it would
    // use one.
    Result result = run(argv, {{"OVIX_SERVICE_MANAGER", socket}}, 10);
    const std::string program = c.program;
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, program + ": " + c.message + "\nTry '" + program +
                              " --help' for more information.\n");
  }
}

// Values at the top of the documented ranges must be accepted: the largest queued-bytes limit
// named in the --limit message, a uid of 4294967294 for --allow-uid, and the largest --delay,
// 3600000 milliseconds.
TEST(ProgramCommandLines, TakeTheLargestValuesTheyDocument) {
  Platform platform({"--limit", "queued-bytes=1099511627776", "--allow-uid", "4294967294"});
  platform.startStub({"--delay", "3600000", "slow=s.I"});  // an hour, the man page's largest
  // tarvik check finding the name shows that the stub started with that delay still registered it.
  EXPECT_EQ(platform.tarvik({"check", "slow"}).out, "Service slow: found\n");
}

// Runs `program` against the manager at `socket` and returns what it said, as the user `uid`.
Result runHost(const std::string& program, const std::string& socket, uid_t uid = 0,
               std::vector<std::string> specs = {"x=y"}) {
  // Only ovix-stub gets the service specs, by default the one name x; ovix-demo takes no
  // arguments, and an extra word would end it with status 2.
  std::vector<std::string> argv = {binaryPath(program)};
  if (program == "ovix-stub") argv.insert(argv.end(), specs.begin(), specs.end());
  // The hook runs in the child before the program starts; it switches user only when uid equals
  // kOtherUid, so any other value, 0 included, leaves the child as the test's own user.
  return run(argv, {{"OVIX_SERVICE_MANAGER", socket}}, 10, [uid] {
    if (uid == kOtherUid) becomeOtherUser();
  });
}

// ovix-stub and ovix-demo must end with status 1 and one line on standard error naming the socket
// path and saying what to do, for each way the manager's socket can fail them.
TEST(HostPrograms, SayWhyTheManagerCannotBeReachedAndWhatToDo) {
  TempDir dir;
  const std::string none = dir.path() + "/none";
  const std::string stale = dir.path() + "/stale";
  // Resetting the returned descriptor closes the listener but leaves the socket file, so a connect
  // there is refused; such a stale file must draw the same advice as a missing path.
  ovix::listenSeqpacket(stale).reset();  // a socket file nobody listens on
  // The folder, a slash and 110 characters exceed the 108-byte sun_path of sockaddr_un; the
  // message gives the path's length and the 107 bytes left after the terminating zero.
  const std::string tooLong = dir.path() + "/" + std::string(110, 'x');
  for (const std::string program : {"ovix-stub", "ovix-demo"}) {
    for (const std::string& absent : {none, stale}) {
      Result result = runHost(program, absent);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, program + ": no service manager at " + absent +
                                "; start ovix-servicemanager, or run this command under "
                                "ovix-session\n");
    }
    Result result = runHost(program, tooLong);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, program + ": cannot use the service manager's socket " + tooLong +
                              ": socket path too long (" + std::to_string(tooLong.size()) +
                              " bytes, at most 107); set OVIX_SERVICE_MANAGER to a shorter path\n");
  }
  // What has no advice of its own is said with the path and the system's words for it.
  const std::string file = dir.path() + "/file";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  const std::string stream = dir.path() + "/stream";
  // A sequenced-packet connect to this listening stream socket fails with EPROTOTYPE, whose system
  // text appears in the expected message.
  ovix::UniqueFd streamListener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most 107 bytes are copied, so the zeroed last byte of sun_path ends the string.
  stream.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(streamListener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(streamListener.get(), 1), 0);
  // A path through a regular file fails with ENOTDIR; errors like these two carry no advice, only
  // the path and strerror's text.
  for (const auto& [path, words] : {std::pair{file + "/sm", "Not a directory"},
                                    std::pair{stream, "Protocol wrong type for socket"}}) {
    Result result = runHost("ovix-stub", path);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "ovix-stub: cannot reach the service manager: " + path + ": " + words + "\n");
  }
  // Without root the test ends here and passes, leaving the permission case out.
  if (::geteuid() != 0) return;  // the rest needs another user
  ::chmod(dir.path().c_str(), 0755);
  const std::string closed = dir.path() + "/closed";
  // Mode 0600 lets only the socket's owner connect, so a client of another user gets EACCES, which
  // the stub reports with advice on whom to run as.
  ovix::UniqueFd listener = ovix::listenSeqpacket(closed, nullptr, 0600);
  Result result = runHost("ovix-stub", closed, 65534);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "ovix-stub: may not use the service manager at " + closed +
                            " (Permission denied); run as a user who may reach it, or set "
                            "OVIX_SERVICE_MANAGER to a manager you trust\n");
}

// A manager that speaks no version of ours: every program but tarvik says which versions it and
// the manager speak, in one line, and does not count it as no manager at all.
TEST(HostPrograms, EveryProgramSaysWhichVersionsAManagerOfNoSharedVersionSpeaks) {
  TempDir dir;
  const std::string socket = dir.path() + "/sm";
  ovix::UniqueFd listener = ovix::listenSeqpacket(socket);
  ASSERT_TRUE(listener.valid());
  // These programs speak versions 3 to 4, so neither pair overlaps them; a range prints as
  // "versions A to B", a single version as "version N".
  for (const auto& [versions, spoken] :
       {std::pair{ovix::wire::Versions{5, 6}, std::string("versions 5 to 6")},
        std::pair{ovix::wire::Versions{2, 2}, std::string("version 2")}}) {
    // The manager greets each connection with its versions, as one of them would.
    std::atomic<bool> done = false;
    std::thread manager([&, versions = versions] {
      while (!done) {
        pollfd ready{listener.get(), POLLIN, 0};
        // The 20 ms timeout lets the loop look at done again; a blocking accept would leave the
        // thread waiting and join hanging once the last program had connected.
        if (::poll(&ready, 1, 20) != 1) continue;
        // Each accepted peer gets one greeting and is closed when peer goes out of scope at the
        // end of the round.
        ovix::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ovix::wire::FrameHeader greeting;
        greeting.kind = ovix::wire::FrameKind::kGreeting;
        // A program that has already hung up makes sendFrame fail; that result is discarded rather
        // than treated as an error.
        ovix::discard(ovix::wire::sendFrame(peer.get(), greeting,
                                            ovix::wire::versionsPayload(versions), -1, false),
                      "a peer that is gone already is told nothing");
      }
    });
    const std::string words =
        "the service manager speaks protocol " + spoken + "; this program speaks versions 3 to 4\n";
    const Environment env = {{"OVIX_SERVICE_MANAGER", socket}};
    struct Case {
      std::vector<std::string> argv;
      std::string err;
      int status;
    };
    // ovixctl ends with status 3 and ovix-stub with 1, the stub putting the socket path before the
    // version words.
    const std::vector<Case> cases = {
        // tarvik's line and status stay what scripts know, whatever kept the manager away.
        {{binaryPath("tarvik"), "list"}, "tarvik: Unable to get default service manager!\n", 20},
        {{binaryPath("ovixctl"), "list"}, "ovixctl: " + words, 3},
        {{binaryPath("ovix-stub"), "x=y"}, "ovix-stub: " + socket + ": " + words, 1},
    };
    for (const Case& c : cases) {
      const Result result = run(c.argv, env, 10);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, c.err);
      EXPECT_EQ(result.status, c.status) << c.argv[0];
    }
    // Set only after every case has run; join then waits at most about one poll timeout for the
    // loop to see it.
    done = true;
    manager.join();
  }
}

TEST(HostPrograms, SayWhyTheManagerRefusedANameAndWhatToDo) {
  Platform strict({"--limit", "names=2"});
  // names=2 lets 'a' and 'b' through; the third name, 'c', is refused and the stub ends with
  // status 1.
  Result result = runHost("ovix-stub", strict.socket(), 0, {"a=x", "b=x", "c=x"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "ovix-stub: the service manager refused 'c': a limit on names is reached (its log says "
            "which); register fewer names, or raise its --limit\n");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(strict.folder().c_str(), 0755);
  // The folder made 0755 lets another user reach the socket; this manager was not started with
  // --allow-uid, so that user's registration is refused with advice naming the uid.
  result = runHost("ovix-stub", strict.socket(), 65534);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "ovix-stub: uid 65534 may not register names with this service manager; start it with "
            "--allow-uid 65534, or register as root or as the manager's own user\n");

  // A second manager, this one letting uid 65534 register names.
  Platform open({"--allow-uid", "65534"});
  ::chmod(open.folder().c_str(), 0755);
  open.startStub({"taken=root.I"});
  // 'mine' draws no complaint, but 'taken' is held by the stub started above as root, so the stub
  // ends with status 1.
  result = runHost("ovix-stub", open.socket(), 65534, {"mine=x", "taken=y"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "ovix-stub: the name 'taken' is held by another user's service; choose another name\n");
}

TEST(HostPrograms, SayWhenTheManagerRefusedTheConnectionOrTheNamesForm) {
  Platform platform({"--limit", "connections-per-user=1"});
  // "has space" reaches the manager, whose rule on names is quoted in the refusal; the stub ends
  // with status 1, not the status 2 of a spec it rejects itself.
  Result result = runHost("ovix-stub", platform.socket(), 0, {"has space=x"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "ovix-stub: the service manager refused the name 'has space': a name is 1 to 255 "
            "characters, with no white space, control or invisible characters\n");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(platform.folder().c_str(), 0755);
  // The other user's one connection is taken: the next is greeted with a refusal, and told so.
  const std::string socket = platform.socket();
  // asOtherUser runs the lambda as the other user and returns its string; held keeps that user's
  // one allowed connection open while ovix-stub, started by the same user, opens a second.
  EXPECT_EQ(asOtherUser([&] {
              sp<ovix::ServiceManager> held = ovix::ServiceManager::connect(socket);
              if (!held) return std::string("not connected");
              Result refused = run({binaryPath("ovix-stub"), "x=y"}, platform.env(), 10);
              return std::to_string(refused.status) + " " + refused.err;
            }),
            "1 ovix-stub: the service manager at " + socket +
                " refused the connection: its connection limit is reached; close other "
                "connections, or raise its --limit\n");
}

}  // namespace
}  // namespace e2e
