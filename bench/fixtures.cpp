/*
 * Provides child processes for the benchmarks to measure against, and stops them when the
 * benchmark ends. startReady forks and execs a program with a readiness descriptor, then blocks
 * until that program reports it is ready. Child owns the pid and stops it with SIGTERM and a reap,
 * on stop(), on destruction or on move-assignment. BenchPlatform makes a temporary folder and
 * starts the service manager on a socket inside it. It then starts hosts that find the manager
 * through OVIX_SERVICE_MANAGER. Its destructor stops the manager first, then the hosts.
 */
#include "fixtures.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "readiness.h"

namespace bench {

// Joins the build's OVIX_BIN_DIR with the name, so programPath("tarvik") gives OVIX_BIN_DIR
// "/tarvik".
std::string programPath(const std::string& name) {
  return std::string(OVIX_BIN_DIR) + "/" + name;
}

// Stops the child this handle already holds, so that process is not left running. The source is
// set to -1, so its destructor does nothing.
Child& Child::operator=(Child&& other) noexcept {
  stop();
  pid_ = other.pid_;
  other.pid_ = -1;
  return *this;
}

void Child::stop() {
  // A pid of 0 or less covers default, moved-from and already stopped handles, so calling stop
  // twice is harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Child startReady(std::vector<std::string> argv, const std::vector<std::string>& env) {
  ovix::common::ReadinessPipe ready;
  if (!ready.valid()) throw std::runtime_error("pipe");
  // Adds the option before the pointers are taken, because inserting into argv can move its
  // strings.
  ready.addOption(&argv);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const std::string& variable : env) ::putenv(const_cast<char*>(variable.c_str()));
    // Standard output goes to /dev/null so the child's output cannot mix with a benchmark's
    // output, such as the JSON that ovix-bench-processes prints.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ready.inherit();
    ::execv(args[0], args.data());
    // Exit code 127 means execv failed. _Exit skips the exit handlers copied from the parent.
    std::_Exit(127);
  }
  // Leaves the child as the only holder of the writing end.
  ready.closeWriter();
  // The child is wrapped before the wait, so a throw on timeout stops and reaps it through the
  // destructor.
  Child child(pid);
  if (!ready.wait(60000)) throw std::runtime_error(argv[0] + " did not start");
  return child;
}

std::string BenchPlatform::serviceName(int index) {
  char name[32];
  // Index 3 gives "svc.00003", the same names ovix-bench-host registers.
  std::snprintf(name, sizeof name, "svc.%05d", index);
  return name;
}

BenchPlatform::BenchPlatform(int services, bool adder, const std::vector<std::string>& options) {
  char folder[] = "/tmp/ovix-bench.XXXXXX";
  if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp");
  folder_ = folder;
  socket_ = folder_ + "/sm";
  // The manager must be ready before any host starts, because hosts connect to its socket.
  manager_ = startReady({programPath("ovix-servicemanager"), "--socket", socket_});
  if (services > 0) {
    std::vector<std::string> host = {programPath("ovix-bench-host"), std::to_string(services)};
    if (adder) host.push_back("--adder");
    host.insert(host.end(), options.begin(), options.end());
    host_ = startReady(host, {"OVIX_SERVICE_MANAGER=" + socket_});
  }
}

void BenchPlatform::startHost(const std::vector<std::string>& options) {
  std::vector<std::string> host = {programPath("ovix-bench-host"), "0"};
  host.insert(host.end(), options.begin(), options.end());
  others_.push_back(startReady(host, {"OVIX_SERVICE_MANAGER=" + socket_}));
}

// The manager goes first, because the hosts run with reconnect off and end when their manager
// ends.
BenchPlatform::~BenchPlatform() {
  manager_.stop();
  host_.stop();
  others_.clear();
  ::rmdir(folder_.c_str());
}

}  // namespace bench
