// The tool's entry, option scan, check and list, against the real platform.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

// One platform with a few stub services for the whole suite; the tests only read it.
class TarvikInspect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_ = new Platform();
    // Registered out of order; listed in code-unit order. "mid!" fails its interface query.
    platform_->startStub({"zeta=z.IZeta", "alpha=a.IAlpha", "mid!", "Beta=",
                          "\xC3\xBC"
                          "ber=u.I\xC3\x9C"});
  }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }
  static Result tarvik(const std::vector<std::string>& args) { return platform_->tarvik(args); }

  static Platform* platform_;
};
Platform* TarvikInspect::platform_ = nullptr;

void expectResult(const Result& result, const std::string& out, const std::string& err,
                  int status) {
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.err, err);
  EXPECT_EQ(result.status, status);
}

TEST_F(TarvikInspect, ShowsTheUsageTextForNoArgumentsAndForHelp) {
  expectResult(tarvik({}), kUsage, "", 0);
  expectResult(tarvik({"-h"}), kUsage, "", 0);
  expectResult(tarvik({"-?"}), kUsage, "", 0);
  expectResult(tarvik({"-h?"}), kUsage, "", 0);
  expectResult(tarvik({"-h", "list"}), kUsage, "", 0);  // list does not run
  expectResult(tarvik({"--"}), kUsage, "", 0);
}

TEST_F(TarvikInspect, LetsTheScannerReportAnUnknownOptionAndStillExitsZero) {
  const std::string path = binaryPath("tarvik");
  expectResult(tarvik({"-x"}), kUsage, path + ": invalid option -- 'x'\n", 0);
  expectResult(tarvik({"-x", "list"}), kUsage, path + ": invalid option -- 'x'\n", 0);
  // A long option is read as grouped short ones, each reported by the scanner.
  std::string each;
  for (char c : std::string("-long")) each += path + ": invalid option -- '" + c + "'\n";
  expectResult(tarvik({"--long"}), kUsage, each, 0);
}

TEST_F(TarvikInspect, RejectsUnknownCommandWordsWithStatus10) {
  expectResult(tarvik({"LIST"}), kUsage, "tarvik: Unknown command LIST\n", 10);
  expectResult(tarvik({""}), kUsage, "tarvik: Unknown command \n", 10);
  expectResult(tarvik({"-"}), kUsage, "tarvik: Unknown command -\n", 10);
  expectResult(tarvik({"checks", "alpha"}), kUsage, "tarvik: Unknown command checks\n", 10);
}

TEST_F(TarvikInspect, ChecksWhetherANameIsRegistered) {
  expectResult(tarvik({"check", "alpha"}), "Service alpha: found\n", "", 0);
  expectResult(tarvik({"check", "mid"}), "Service mid: found\n", "",
               0);  // the service is not asked
  expectResult(tarvik({"check", "nope"}), "Service nope: not found\n", "", 0);
  expectResult(tarvik({"check", "ALPHA"}), "Service ALPHA: not found\n", "", 0);
  expectResult(tarvik({"check", ""}), "Service : not found\n", "", 0);
  expectResult(tarvik({"check", "alpha", "extra", "-h"}), "Service alpha: found\n", "", 0);
  expectResult(tarvik({"check",
                       "\xC3\xBC"
                       "ber"}),
               "Service \xC3\xBC"
               "ber: found\n",
               "", 0);
  expectResult(tarvik({"check", std::string(300, 'n')}),
               "Service " + std::string(300, 'n') + ": not found\n", "", 0);
  expectResult(tarvik({"--", "check", "alpha"}), "Service alpha: found\n", "", 0);
}

TEST_F(TarvikInspect, ReportsAMissingServiceNameForCheck) {
  expectResult(tarvik({"check"}), kUsage, "tarvik: No service specified for check\n", 10);
}

TEST_F(TarvikInspect, ListsEveryServiceInOrderWithItsInterface) {
  const std::string expected =
      "Found 5 services:\n"
      "0\tBeta: []\n"  // answers an empty name
      "1\talpha: [a.IAlpha]\n"
      "2\tmid: []\n"  // its query fails, between two that answer
      "3\tzeta: [z.IZeta]\n"
      "4\t\xC3\xBC"
      "ber: [u.I\xC3\x9C]\n";
  expectResult(tarvik({"list"}), expected, "", 0);
  expectResult(tarvik({"list", "-h", "extra"}), expected, "", 0);
}

TEST(TarvikWithoutManager, ReportsStatus20WhateverTheArguments) {
  TempDir dir;
  const Environment env = {{"OVIX_SERVICE_MANAGER", dir.path() + "/absent"}};
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"-h"}, {"-x"}, {"list"}, {"check", "a"}, {"call", "a", "1"}, {"LIST"}}) {
    args.insert(args.begin(), binaryPath("tarvik"));
    Result result = run(args, env);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tarvik: Unable to get default service manager!\n");
    EXPECT_EQ(result.status, 20);
  }
}

TEST(TarvikList, ShowsAnEmptyRegistryAndOneService) {
  Platform platform;
  Result result = platform.tarvik({"list"});
  EXPECT_EQ(result.out, "Found 0 services:\n");
  EXPECT_EQ(result.status, 0);
  platform.startStub({"only=o.IOnly"});
  result = platform.tarvik({"list"});
  EXPECT_EQ(result.out, "Found 1 services:\n0\tonly: [o.IOnly]\n");
}

TEST(TarvikList, ShowsEmptyBracketsForAServiceThatDiesBeforeItAnswers) {
  Platform platform;
  const std::string log = platform.folder() + "/slow.log";
  platform.startStub({"fast=f.I"});
  pid_t slow = platform.startStub({"--delay", "10000", "--log", log, "slow=s.I", "zslow=s.I"});
  Result result;
  std::thread list([&] { result = platform.tarvik({"list"}); });
  // Once the slow host holds the interface query, it dies.
  struct stat written {};
  for (int i = 0; i < 1000 && (::stat(log.c_str(), &written) != 0 || written.st_size == 0); ++i) {
    ::usleep(10000);
  }
  ::kill(slow, SIGKILL);
  list.join();
  EXPECT_EQ(result.out, "Found 3 services:\n0\tfast: [f.I]\n1\tslow: []\n2\tzslow: []\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(platform.waitForHost(slow, 10), 128 + SIGKILL);
}

// While a service keeps the tool waiting for its interface, whoever reads the tool's output
// already sees every line before it and the name of the one that hangs.
TEST(TarvikList, HandsOnEachLineUpToTheBracketBeforeAskingTheService) {
  Platform platform;
  platform.startStub({"fast=f.I"});
  const std::string log = platform.folder() + "/hang.log";
  const pid_t hang = platform.startStub({"--delay", "60000", "--log", log, "hang=h.I"});

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string path = binaryPath("tarvik");
  const std::string variable = "OVIX_SERVICE_MANAGER=" + platform.socket();
  char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("list"), nullptr};
  char* const envp[] = {const_cast<char*>(variable.c_str()), nullptr};
  const pid_t tool = ::fork();
  if (tool == 0) {
    ::dup2(out[1], 1);
    ::execve(argv[0], argv, envp);
    std::_Exit(127);
  }
  ::close(out[1]);

  // Once the host has the interface query, the tool has written everything it will write
  // before the answer.
  std::string logged;
  for (int i = 0; i < 2000 && logged.find("hang 1598968902 ") == std::string::npos; ++i) {
    ::usleep(5000);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    logged = text.str();
  }
  ASSERT_NE(logged.find("hang 1598968902 "), std::string::npos)
      << "the tool never asked the hanging service";
  ASSERT_EQ(::fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
  char buffer[256];
  const ssize_t n = ::read(out[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0),
            "Found 2 services:\n0\tfast: [f.I]\n1\thang: [")
      << "read: " << n << (n < 0 ? std::string(", ") + std::strerror(errno) : "");
  EXPECT_EQ(::waitpid(tool, nullptr, WNOHANG), 0) << "the tool did not wait for the service";

  // The host dies without answering: the line ends with empty brackets.
  ::kill(hang, SIGKILL);
  ASSERT_EQ(::fcntl(out[0], F_SETFL, 0), 0);
  std::string rest;
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    rest.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  EXPECT_EQ(rest, "]\n");
  EXPECT_EQ(waitFor(tool, 30), 0);
  EXPECT_EQ(platform.waitForHost(hang, 10), 128 + SIGKILL);
}

TEST(TarvikList, PagesThroughThousandsOfLongNames) {
  Platform platform;
  std::vector<std::string> specs;
  for (int i = 0; i < 600; ++i) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%04d", i);
    specs.push_back(prefix + std::string(251, 'n') + "=i");  // 255 units each
  }
  platform.startStub(specs);
  Result result = platform.tarvik({"list"});
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(result.out.substr(0, 19), "Found 600 services:");
  EXPECT_NE(result.out.find("\n599\t0599" + std::string(251, 'n') + ": [i]\n"), std::string::npos);
}

// Started with its standard input and output closed, the tool must not put the platform's
// sockets there: its text would go down a connection. While it waits in a call, descriptors 0 and
// 1 are checked; afterwards, the service saw exactly the query and the call.
TEST(TarvikDescriptors, NeverPutsAConnectionOnAClosedStandardStream) {
  Platform platform;
  const std::string log = platform.folder() + "/calls.log";
  platform.startStub({"--delay", "300", "--log", log, "slow=s.I"});
  const int err = ::memfd_create("stderr", MFD_CLOEXEC);
  const std::string program = binaryPath("tarvik");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err, STDERR_FILENO);
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::setenv("OVIX_SERVICE_MANAGER", platform.socket().c_str(), 1);
    ::execl(program.c_str(), program.c_str(), "call", "slow", "1", nullptr);
    std::_Exit(127);
  }
  // Wait until the call itself has reached the service (the query came first).
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("slow 1 0") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int fd : {0, 1}) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    EXPECT_TRUE(n < 0 || std::string(target) == "/dev/null") << fd << " is " << target;
  }
  EXPECT_EQ(waitFor(pid, 30), 0);
  char text[256] = {};
  EXPECT_EQ(::pread(err, text, sizeof text - 1, 0), 0) << text;
  ::close(err);
  std::ifstream in(log);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first.rfind("slow 1598968902 0 0 ", 0), 0u) << first;
  EXPECT_EQ(second.rfind("slow 1 0 16 ", 0), 0u) << second;
  EXPECT_FALSE(std::getline(in, third)) << "something else reached the service: " << third;
}

}  // namespace
}  // namespace e2e
