#include <ovix/text_output.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ovix/string16.h>
#include <ovix/string8.h>

namespace ovix {
namespace {

std::string drain(int fd) {
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
  return bytes;
}

// Captures what a stream writes to a pipe.
struct Capture {
  int fds[2];
  Capture() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0); }
  ~Capture() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
};

TEST(TextOutput, WritesStringsNumbersAndStrings8And16) {
  Capture pipe;
  TextOutput out(pipe.fds[1], /*buffered=*/false);
  String8 narrow;
  narrow.append("n8");
  out << "text " << 4294967295u << " " << 0u << " " << -7 << " " << narrow << " "
      << String16("\xC3\xB6");
  EXPECT_EQ(drain(pipe.fds[0]), "text 4294967295 0 -7 n8 \xC3\xB6");
}

TEST(TextOutput, BuffersUntilFlushedOrFull) {
  Capture pipe;
  TextOutput out(pipe.fds[1], /*buffered=*/true);
  out << "held";
  EXPECT_EQ(drain(pipe.fds[0]), "");
  out.flush();
  EXPECT_EQ(drain(pipe.fds[0]), "held");
  const std::string big(TextOutput::kBufferSize + 10, 'x');
  out << "a";
  out.write(big.data(), big.size());
  EXPECT_EQ(drain(pipe.fds[0]), "a" + big);  // a large write goes out at once, in order
}

TEST(TextOutput, EveryBufferedStreamIsFlushedWhenDestroyedAndAtExit) {
  Capture stdoutPipe, livesToExit, dies;
  // The child's exit flushes stdio too: whatever the test runner left in stdout's buffer (more
  // of it under some of its flags) would land in the child's standard output.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(stdoutPipe.fds[1], STDOUT_FILENO);
    aout << "aout ";
    // A stream that lives until the process exits, and one that goes before: neither is aout,
    // and each must still hand on what it holds.
    *new TextOutput(livesToExit.fds[1], /*buffered=*/true) << "at exit";
    {
      TextOutput scoped(dies.fds[1], /*buffered=*/true);
      scoped << "when destroyed";
    }
    aout << "too";
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(drain(stdoutPipe.fds[0]), "aout too");
  EXPECT_EQ(drain(livesToExit.fds[0]), "at exit");
  EXPECT_EQ(drain(dies.fds[0]), "when destroyed");
}

TEST(TextOutput, SurvivesAClosedDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  TextOutput broken(fds[1], /*buffered=*/false);
  broken << "into a pipe nobody reads";
  ::close(fds[1]);
  TextOutput closed(fds[1], /*buffered=*/true);
  closed << "into a closed descriptor";
  closed.flush();
  std::signal(SIGPIPE, previous);
  // Still here: the failed writes were dropped, and each stream says why its first one failed.
  EXPECT_EQ(broken.writeError(), EPIPE);
  EXPECT_EQ(closed.writeError(), EBADF);
  // The stream keeps working once it can write.
  Capture pipe;
  TextOutput out(pipe.fds[1], /*buffered=*/false);
  out << "after";
  EXPECT_EQ(drain(pipe.fds[0]), "after");
  EXPECT_EQ(out.writeError(), 0);
}

}  // namespace
}  // namespace ovix
