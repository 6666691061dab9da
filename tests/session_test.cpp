// How ovix-session ends: soon after its command, soon after a stop signal, and with nothing left.
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The session's socket, once its command has written it to `file`; empty after 10 s without.
std::string awaitSocket(const std::string& file) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line)) return line;
    ::usleep(10000);
  }
  return std::string();
}

// Whether a process here can adopt its orphaned descendants, as the session does to leave nothing
// behind. Linux can; user-mode emulators (qemu-user 7, which runs the ARM stage) refuse the call.
bool subreapersWork() {
  const pid_t child = ::fork();
  if (child == 0) std::_Exit(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : 1);
  return waitFor(child, 10) == 0;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each leftover below outlives the grace period by ignoring SIGTERM; the old way to lose one was
// a process re-parented to the session only after the one scan for orphans.
constexpr const char* kLeftovers =
    // waits on a child that reaches the session only once its parent is killed
    "(trap '' TERM; sleep 60 & wait) & "
    // forks all the time, so that a child is always about to be re-parented
    "(trap '' TERM; while :; do sleep 0.05 & wait; done) & ";

TEST(SessionEnding, EndsSoonAfterItsCommandAndLeavesNoProcessBehind) {
  if (!subreapersWork())
    GTEST_SKIP() << "this system cannot adopt orphans (PR_SET_CHILD_SUBREAPER)";
  const Clock::time_point start = Clock::now();
  Result result = run({binaryPath("ovix-session"), "/bin/sh", "-c",
                       std::string("echo $OVIX_SERVICE_MANAGER; ") + kLeftovers + "exit 5"},
                      {}, 30);
  const double seconds = secondsSince(start);
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.err, "");
  EXPECT_LT(seconds, 8.0) << "3 s of grace for what is left, then it is killed";
  const std::string socket = result.out.substr(0, result.out.find('\n'));
  EXPECT_EQ(processesUsing(socket), 0);
  killProcessesUsing(socket);
}

TEST(SessionEnding, EndsWithinSecondsOfAStopSignal) {
  if (!subreapersWork())
    GTEST_SKIP() << "this system cannot adopt orphans (PR_SET_CHILD_SUBREAPER)";
  TempDir dir;
  // While the command runs: it ignores the signal passed on to it, and is killed after the grace.
  // Once the command has ended: the signal cuts the grace for what it left behind short.
  const struct {
    int signal;
    const char* command;
    int status;
    double atMostSeconds;
  } cases[] = {
      {SIGTERM, "trap '' TERM; sleep 60 & wait", 128 + SIGKILL, 6.0},
      {SIGHUP, "trap '' HUP; sleep 60 & wait", 128 + SIGKILL, 6.0},
      {SIGTERM, "exit 4", 4, 1.5},
      {SIGINT, "exit 4", 4, 1.5},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string file = dir.path() + "/socket" + std::to_string(index++);
    const std::string script = "echo $OVIX_SERVICE_MANAGER > '" + file + ".tmp'; mv '" + file +
                               ".tmp' '" + file + "'; " + kLeftovers + c.command;
    pid_t session = start({binaryPath("ovix-session"), "/bin/sh", "-c", script}, {}, false);
    const std::string socket = awaitSocket(file);
    ASSERT_FALSE(socket.empty()) << "the command did not start";
    ::usleep(300 * 1000);  // the command ends, or settles in its wait
    const Clock::time_point signalled = Clock::now();
    ::kill(session, c.signal);
    const int status = waitFor(session, 20);
    EXPECT_LT(secondsSince(signalled), c.atMostSeconds) << c.command << " signal " << c.signal;
    EXPECT_EQ(status, c.status) << c.command << " signal " << c.signal;
    if (status < 0) {
      ::kill(session, SIGKILL);
      waitFor(session, 10);
    }
    EXPECT_EQ(processesUsing(socket), 0) << c.command << " signal " << c.signal;
    killProcessesUsing(socket);
  }
}

}  // namespace
}  // namespace e2e
