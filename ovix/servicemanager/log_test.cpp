/*
 * Captures standard error through a pipe to check the line prefix and newline, the replacement of
 * control characters, the cutting of overlong lines, and the per-user rate limit under a clock the
 * test sets.
 */
#include "log.h"

#include <functional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ovix::servicemanager {
namespace {

// What `write` writes to standard error.
std::string logged(const std::function<void()>& write) {
  // Everything is written before anything is read, so the test's output must fit in the pipe's
  // buffer.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  write();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  char buffer[1024];
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(LogLine, WritesOnePrefixedLine) {
  EXPECT_EQ(logged([] { logLine("limit %d reached", 5); }),
            "ovix-servicemanager: limit 5 reached\n");
}

TEST(LogLine, KeepsAPeersTextFromForgingLines) {
  EXPECT_EQ(logged([] { logLine("refused %s", "evil\novix-servicemanager: forged\r\x1b[2J"); }),
            "ovix-servicemanager: refused evil?ovix-servicemanager: forged??[2J\n");
}

TEST(LogLine, CutsOverlongLinesAndStillEndsThem) {
  const std::string text = logged([] { logLine("%s", std::string(2000, 'x').c_str()); });
  // vsnprintf leaves a byte for the terminator, and the length is capped at 510, so with the
  // newline the line is 511 bytes.
  EXPECT_EQ(text.size(), 511u);
  EXPECT_EQ(text.back(), '\n');
}

TEST(LogLine, ReplacesC1ControlsToo) {
  // U+009B is a one-character escape sequence introducer on many terminals.
  EXPECT_EQ(logged([] {
              logLine("refused %s",
                      "a\xC2\x9B"
                      "2Jb\xC2\x85"
                      "c\xC2\xA0"
                      "d");
            }),
            "ovix-servicemanager: refused a?2Jb?c\xC2\xA0"
            "d\n");
}

// A global, because PeerLog::now is a plain function pointer and only a lambda without captures
// converts to one.
double gClock = 100;

TEST(PeerLog, LimitsTheLinesOfEachUserAndSaysHowManyItDropped) {
  PeerLog log(/*perSecond=*/2, /*burst=*/3);
  log.now = [] { return gClock; };
  const std::string flood = logged([&] {
    for (int i = 0; i < 10; ++i) log.line(65534, "line %d", i);
    log.line(0, "root's line");  // another user has a budget of its own
  });
  EXPECT_EQ(flood,
            "ovix-servicemanager: line 0\novix-servicemanager: line 1\n"
            "ovix-servicemanager: line 2\novix-servicemanager: root's line\n");
  gClock += 1;  // two more lines' worth
  EXPECT_EQ(logged([&] { log.line(65534, "line %d", 10); }),
            "ovix-servicemanager: dropped 7 lines caused by uid 65534 (more than 2 a second)\n"
            "ovix-servicemanager: line 10\n");
  // Dropped lines are reported even when the user falls silent.
  for (int i = 0; i < 5; ++i) log.line(65534, "quiet");
  gClock += 10;
  EXPECT_NE(logged([&] { log.flush(); }).find("dropped 4 lines caused by uid 65534"),
            std::string::npos);
  EXPECT_EQ(logged([&] { log.flush(); }), "");
}

}  // namespace
}  // namespace ovix::servicemanager
