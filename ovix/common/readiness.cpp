/*
 * reportReady is the served program's side. ReadinessPipe is the starter's: the pipe is made
 * close-on-exec, the writer's number goes into the child's argv, the child inherits or releases
 * the writer, the parent closes its copy and waits on the reader.
 */
#include "readiness.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ovix::common {

void reportReady(int fd) {
  if (fd < 0) return;
  constexpr char kLine[] = "ready\n";
  ssize_t n;
  do {
    // The terminating NUL is left out; a write interrupted by a signal is retried.
    n = ::write(fd, kLine, sizeof kLine - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

ReadinessPipe::ReadinessPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  reader_ = fds[0];
  writer_ = fds[1];
}

ReadinessPipe::~ReadinessPipe() {
  if (reader_ >= 0) ::close(reader_);
  closeWriter();
}

void ReadinessPipe::addOption(std::vector<std::string>* argv) const {
  // Index 1 keeps the program's name first; an empty argv gets the option at its head.
  argv->insert(argv->begin() + (argv->empty() ? 0 : 1), {kReadyOption, std::to_string(writer_)});
}

void ReadinessPipe::inherit() const {
  ::fcntl(writer_, F_SETFD, 0);
}

int ReadinessPipe::releaseWriter() {
  const int writer = writer_;
  writer_ = -1;
  return writer;
}

void ReadinessPipe::closeWriter() {
  if (writer_ >= 0) ::close(writer_);
  writer_ = -1;
}

bool ReadinessPipe::takeLine() {
  char line[16];
  ssize_t n;
  do {
    n = ::read(reader_, line, sizeof line);
  } while (n < 0 && errno == EINTR);
  // Zero means every writing end closed without the line.
  return n > 0;
}

bool ReadinessPipe::wait(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline means a poll interrupted by a signal resumes with what time is left, not the
  // whole timeout.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{reader_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs < 0 ? -1 : left > 0 ? static_cast<int>(left) : 0);
    if (ready > 0) return takeLine();
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace ovix::common
