// Another local user, for the tests of what a hostile one can do: a real process of uid 65534
// that tells the test how it fares in words, and the weapons such a user has at hand.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <ovix/parcel.h>

#include "wire/frame.h"
#include "harness.h"
#include "wire/unique_fd.h"

namespace e2e {

// Runs `body` in a child process, of kOtherUid (none of root's groups) or of the test's own user,
// that tells the test how it fares in words.
//
//   ChildProcess attacker(ChildProcess::kOtherUser, [&](ChildProcess::Link& link) {
//     ...
//     link.say("pinned");
//     link.awaitRelease();  // until the test says go
//     return std::string();  // or what went wrong
//   });
//   EXPECT_EQ(attacker.next(), "pinned");
//   attacker.release();
//   EXPECT_EQ(attacker.finish(), "");
class ChildProcess {
 public:
  class Link {
   public:
    void say(const std::string& line);
    void awaitRelease();

   private:
    friend class ChildProcess;
    int out_ = -1;
    int go_ = -1;
  };

  enum User { kOtherUser, kOurs };
  ChildProcess(User user, const std::function<std::string(Link&)>& body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line the child said; "(ended)" when it ended first, "(silent)" after `timeoutMs`.
  std::string next(int timeoutMs = 60000);
  void release();
  // Waits for the end: what the body returned, or why the child ended without saying.
  std::string finish(int timeoutSeconds = 60);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  ovix::UniqueFd lines_;
  ovix::UniqueFd go_;
  std::string buffer_;
  std::string result_;
};

// Runs `body` as kOtherUid, as ChildProcess does, and returns what it returned: empty when all went
// as it should, else what went wrong, in words.
std::string asOtherUser(const std::function<std::string()>& body, int timeoutSeconds = 30);

// A loopback TCP socket whose peer never reads, its send buffer full and SO_LINGER set to
// `seconds`: its last close waits that long. `peers` keeps the peer (and its listener).
ovix::UniqueFd lingeringTcp(int seconds, std::vector<ovix::UniqueFd>* peers);
// A Unix socket whose queue holds the only copy of such a TCP socket: whoever drops the last copy
// of it waits out the linger time in that close.
ovix::UniqueFd lingeringNest(int seconds, std::vector<ovix::UniqueFd>* peers);

// A raw peer of the manager at `socket`: connected and greeted; invalid when refused.
ovix::UniqueFd greeted(const std::string& socket);
// The header of a request frame.
ovix::wire::FrameHeader request(uint32_t code, uint32_t handle = 0, uint32_t flags = 0);
// A parcel of one string, a name.
ovix::Parcel named(const char* name);
// A connection of ours to the host of `name`, looked up on `manager`, and the handle of its object
// there and the host's id; invalid when the lookup failed.
ovix::UniqueFd hostConnection(int manager, const char* name, uint32_t* handle, uint64_t* host);
// Sends `descriptor` attached to a frame: "refused" (the kernel would not), "taken", or what
// failed.
std::string sendAttached(int fd, const ovix::wire::FrameHeader& header, const ovix::Parcel& payload,
                         int descriptor);

// Waits until as many of `sockets` have something to read as will: until that number holds still
// for 200 ms (10 s at most). For an attacker that floods and then counts what it was answered.
void waitUntilAnswered(const std::vector<ovix::UniqueFd>& sockets);

// Root's tarvik against `platform`: check, list and call of `service` (an ovix-stub echo, whose
// list line is `listed`), each within `most`. Empty when all answered so; else what did not.
std::string rootServedWithin(const Platform& platform, const std::string& service,
                             const std::string& listed, std::chrono::milliseconds most);

// A folder that only root can change, for a manager of kOtherUid to own: a folder of that user's
// under a fresh folder of root's (mode 0755) under /run. Empty when there is no such place.
class TrustedFolder {
 public:
  TrustedFolder();
  ~TrustedFolder();
  const std::string& path() const { return path_; }

 private:
  std::string top_;
  std::string path_;
};

}  // namespace e2e
