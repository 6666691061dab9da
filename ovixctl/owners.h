// Who a host is, as this machine says: the name of a uid and the command line of a pid.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include <sys/types.h>

#include <ovix/deadline.h>

namespace ovixctl {

// Each user name and command line is looked up once a run: a host usually serves many names.
class Owners {
 public:
  static constexpr size_t kMostCommand = 4096;

  // Past `deadline`, only what was read before it is given: the manager chooses how many pids
  // there are to read.
  explicit Owners(const ovix::Deadline& deadline) : deadline_(deadline) {}

  // The first name of `uid` in /etc/passwd. (A statically linked program has no name service
  // modules to ask, and would need the very C library it was built with to load them.)
  std::optional<std::string> user(uid_t uid);

  // The command line of `pid`, its arguments joined by spaces, where /proc lets us read it by the
  // deadline: its first kMostCommand bytes, and "…" when there is more (a host chooses its own,
  // of megabytes perhaps, and every one of its names shows it).
  std::optional<std::string> command(pid_t pid);

 private:
  ovix::Deadline deadline_;
  bool jammed_ = false;  // a read of /proc did not end by the deadline: none is tried again
  bool usersRead_ = false;
  std::map<uid_t, std::string> users_;
  std::map<pid_t, std::optional<std::string>> commands_;
};

}  // namespace ovixctl
