// Readiness by descriptor. A program started with "--ready-fd FD" writes one line to FD once it
// serves, then closes it; whoever started it waits for that line instead of polling a socket, and
// learns of a program that ended first from the end of the pipe.
#pragma once

#include <string>
#include <vector>

namespace ovix::common {

inline constexpr const char* kReadyOption = "--ready-fd";

// Writes the readiness line to `fd` and closes it; does nothing when `fd` is negative.
void reportReady(int fd);

// The starting side: a pipe whose writing end the program inherits. Both ends are close-on-exec
// and closed when the owner goes.
class ReadinessPipe {
 public:
  ReadinessPipe();
  ~ReadinessPipe();
  ReadinessPipe(const ReadinessPipe&) = delete;
  ReadinessPipe& operator=(const ReadinessPipe&) = delete;

  // False when the pipe could not be made (errno says why).
  bool valid() const { return reader_ >= 0; }
  // Adds "--ready-fd N" right after the program's name: options come before operands.
  void addOption(std::vector<std::string>* argv) const;
  // In the child, between fork and exec: lets the writing end through the exec.
  void inherit() const;
  // The writing end, for a starter that lets it through the exec itself.
  int writer() const { return writer_; }
  // In the child, when it is the program itself (a fork that reports readiness to its parent):
  // takes the writing end out of the pipe's care and returns it.
  int releaseWriter();
  // In the parent, once the child is started: closes the parent's copy of the writing end, so
  // that a program that ends without the line reads as the end of the pipe.
  void closeWriter();

  // The reading end, for a caller that polls it beside descriptors of its own.
  int reader() const { return reader_; }
  // Once the reading end polls readable: true for the line, false when the program closed its end
  // without one.
  bool takeLine();
  // Waits up to `timeoutMs` (forever when negative) for the line: true when it came, false when
  // the program ended without it or the time ran out.
  bool wait(int timeoutMs);

 private:
  int reader_ = -1;
  int writer_ = -1;
};

}  // namespace ovix::common
