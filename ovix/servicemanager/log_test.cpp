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
  EXPECT_EQ(text.size(), 511u);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace ovix::servicemanager
