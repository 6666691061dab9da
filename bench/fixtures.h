// What the benchmarks share: child processes to measure against, started and stopped cleanly.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

// The path of one of the project's programs in the build tree.
std::string programPath(const std::string& name);

// A child process, killed and reaped when the handle goes.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// Starts `argv` with "--ready-fd N" added after the program name and `env` set, and waits for
// its readiness line. Standard output goes to /dev/null.
Child startReady(std::vector<std::string> argv, const std::vector<std::string>& env = {});

// A private service manager on a temporary socket, with `services` echoing services (named
// "svc.00000", ...) registered by one host, ovix-bench-host.
class BenchPlatform {
 public:
  // `services` names of one host; with `adder`, also "bench.adder" (bench.ovi) there; `options`
  // for ovix-bench-host besides.
  explicit BenchPlatform(int services, bool adder = false,
                         const std::vector<std::string>& options = {});
  // Another host, with ovix-bench-host's `options`.
  void startHost(const std::vector<std::string>& options);
  ~BenchPlatform();
  const std::string& socket() const { return socket_; }
  pid_t managerPid() const { return manager_.pid(); }
  static std::string serviceName(int index);

 private:
  std::string folder_;
  std::string socket_;
  Child manager_;
  Child host_;
  std::vector<Child> others_;
};

}  // namespace bench
