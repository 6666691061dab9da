// End-to-end test support: runs the real programs, with the real daemon on a temporary socket.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2e {

// The path of one of the project's programs: in the build tree, or in a copy of its programs that
// another user can run when the build tree is out of that user's reach.
std::string binaryPath(const std::string& name);

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128+N when signal N ended the program
};

using Environment = std::map<std::string, std::string>;

// Runs `argv` to its end with standard input from /dev/null, capturing both output streams. The
// program is killed, and the test fails, if it takes longer than `timeoutSeconds`. `inChild` runs
// in the child just before the exec, once the streams are in place: to change the user, or to
// hand descriptors over.
Result run(const std::vector<std::string>& argv, const Environment& env = {},
           int timeoutSeconds = 60, const std::function<void()>& inChild = {});

// Starts `argv` in the background with `env` added; returns its pid. With `waitForReady`, passes
// "--ready-fd N" and waits until the program writes a line to that descriptor. With `maxFiles`,
// the program starts with that limit on open descriptors. `inChild` as for run().
pid_t start(std::vector<std::string> argv, const Environment& env, bool waitForReady,
            unsigned maxFiles = 0, const std::function<void()>& inChild = {});

// Waits up to `timeoutSeconds` for `pid` to end; returns its status as Result::status, or -1.
int waitFor(pid_t pid, int timeoutSeconds);

// The unprivileged user that hostile peers run as.
inline constexpr uid_t kOtherUid = 65534;

// Makes this (child) process the user kOtherUid, with none of root's groups; ends it with status
// 100 when it cannot.
void becomeOtherUser();


// The number of descriptors the process `pid` holds; and that number once it has held still for
// 100 ms (10 s at most).
int descriptorCount(pid_t pid);
int settledDescriptorCount(pid_t pid);
// The resident memory of `pid`, in KiB.
long residentKib(pid_t pid);

// The processes whose environment names `socket` as their manager's: everything started against
// it, by a session say.
int processesUsing(const std::string& socket);
// Kills them, so that a test that failed leaves nothing running.
void killProcessesUsing(const std::string& socket);

// A private temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A service manager of its own, on a socket in a temporary folder, and the hosts started
// against it. Everything is stopped when the Platform goes.
class Platform {
 public:
  // `managerArgs` go to ovix-servicemanager; `maxFiles` limits its open descriptors.
  explicit Platform(std::vector<std::string> managerArgs = {}, unsigned maxFiles = 0);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const std::string& socket() const { return socket_; }
  const std::string& folder() const { return dir_.path(); }
  Environment env() const { return {{"OVIX_SERVICE_MANAGER", socket_}}; }
  pid_t managerPid() const { return manager_; }

  // Starts ovix-stub with `args` (options and specs) and waits until its services are registered.
  pid_t startStub(const std::vector<std::string>& args);
  // Runs the tool against this platform.
  Result tarvik(const std::vector<std::string>& args) const;
  // Stops the manager with SIGTERM and waits for it; its hosts stay (they are stopped when the
  // Platform goes).
  int stopManager();
  // Starts the manager (again) on the same socket.
  void startManager();
  // Stops the manager with SIGKILL, as a crash would: its socket file stays behind.
  void killManager();
  // Waits for a host started here to end; its status.
  int waitForHost(pid_t host, int timeoutSeconds);

 private:
  TempDir dir_;
  std::string socket_;
  std::vector<std::string> managerArgs_;
  unsigned maxFiles_ = 0;
  pid_t manager_ = -1;
  std::vector<pid_t> hosts_;
};

// The usage text of the tool, byte for byte.
extern const char* const kUsage;

}  // namespace e2e
