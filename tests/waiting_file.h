// A file whose fstat and every close wait until the test lets them go: the one a hostile user
// with a FUSE mount of its own can hand anyone who takes descriptors from it.
#pragma once

#include <string>

#include <sys/types.h>

namespace e2e {

// Mounts a FUSE file system of one file, `path()`, that any user may open, in a private mount
// namespace of this process (so the mount goes with the test; programs started from now on see
// it). Its daemon, a child process, answers everything but a GETATTR of the file and any FLUSH:
// those wait until stop(), and so do fstat of the file and every close of a descriptor of it, even
// past SIGKILL. Stop it before waiting for any process that may hold the file.
class WaitingFile {
 public:
  // Mounts it in `folder`/waiting; unavailable() says why not, where FUSE cannot be used here
  // (no /dev/fuse, or no right to mount).
  explicit WaitingFile(const std::string& folder);
  ~WaitingFile() { stop(); }
  WaitingFile(const WaitingFile&) = delete;
  WaitingFile& operator=(const WaitingFile&) = delete;

  const std::string& unavailable() const { return unavailable_; }
  const std::string& path() const { return file_; }
  // The requests it keeps waiting now (FLUSH of the file, GETATTR of it), once as many as
  // `least` have come or `timeoutMs` has passed.
  int waiting(int least, int timeoutMs);
  // Ends the file system: every request it keeps waiting fails at once, and no new one can come.
  void stop();

 private:
  std::string unavailable_;
  std::string mountPoint_;
  std::string file_;
  pid_t daemon_ = -1;
  int held_ = -1;  // a byte from the daemon for each request it keeps waiting
  int count_ = 0;
};

}  // namespace e2e
