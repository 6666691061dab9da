// Whole-process figures: tarvik list and call as a user runs them, ovixctl's list and call beside
// them, the cost of starting a process, peak memory, and the same operations through D-Bus with
// busctl when it is there.
//
//   ovix-bench-processes [--quick] > figures.json
//
// Each figure is the median wall time of several runs. Where two commands are compared, their
// runs alternate, so both see the same machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures.h"

namespace {

struct Timing {
  double micros;
  long maxRssKib;
};

// Runs `argv` once with standard output to /dev/null; wall time and peak resident memory.
Timing runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const std::string& variable : env) ::putenv(const_cast<char*>(variable.c_str()));
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  int status;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "ovix-bench-processes: %s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double, std::micro>(elapsed).count(), usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Medians of `runs` alternated runs of each command.
std::vector<Timing> alternate(const std::vector<std::function<Timing()>>& commands, int runs) {
  std::vector<std::vector<double>> times(commands.size());
  std::vector<long> rss(commands.size(), 0);
  for (const auto& command : commands) command();  // warm the page cache
  for (int run = 0; run < runs; ++run) {
    for (size_t i = 0; i < commands.size(); ++i) {
      Timing t = commands[i]();
      times[i].push_back(t.micros);
      rss[i] = std::max(rss[i], t.maxRssKib);
    }
  }
  std::vector<Timing> medians;
  for (size_t i = 0; i < commands.size(); ++i) medians.push_back({median(times[i]), rss[i]});
  return medians;
}

long peakRssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A private dbus-daemon and a peer owning `names` names, when both can be had.
class DbusBus {
 public:
  explicit DbusBus(int names) {
    char folder[] = "/tmp/ovix-dbus.XXXXXX";
    if (!::mkdtemp(folder)) return;
    folder_ = folder;
    const std::string config = folder_ + "/bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << folder_ << "/bus</listen><auth>EXTERNAL</auth>"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "<limit name=\"max_names_per_connection\">100000</limit>"
           "<limit name=\"max_replies_per_connection\">100000</limit></busconfig>\n";
    address_ = "unix:path=" + folder_ + "/bus";
    daemon_ = startDaemon(config);
    if (daemon_.pid() > 0) {
      peer_ = bench::startReady(
          {bench::programPath("ovix-bench-dbus-peer"), address_, std::to_string(names)});
    }
  }
  ~DbusBus() {
    peer_.stop();
    daemon_.stop();
    if (!folder_.empty()) {
      std::remove((folder_ + "/bus.conf").c_str());
      std::remove((folder_ + "/bus").c_str());
      ::rmdir(folder_.c_str());
    }
  }
  const std::string& address() const { return address_; }

 private:
  static bench::Child startDaemon(const std::string& config) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return bench::Child();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::fcntl(fds[1], F_SETFD, 0);
      const std::string printAddress = "--print-address=" + std::to_string(fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(), "--nofork",
               printAddress.c_str(), nullptr);
      std::_Exit(127);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char line[256];
    const bool ready = ::poll(&p, 1, 10000) == 1 && ::read(fds[0], line, sizeof line) > 0;
    ::close(fds[0]);
    bench::Child daemon(pid);
    if (!ready) daemon.stop();
    return daemon;
  }

  std::string folder_;
  std::string address_;
  bench::Child daemon_;
  bench::Child peer_;
};

bool haveDbus() {
  return ::access(bench::programPath("ovix-bench-dbus-peer").c_str(), X_OK) == 0 &&
         std::system("command -v dbus-daemon >/dev/null && command -v busctl >/dev/null") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // N = 0 measures what a list costs apart from the services: start-up and the empty listing.
  const std::vector<int> sizes =
      quick ? std::vector<int>{0, 10, 100, 1000} : std::vector<int>{0, 10, 100, 1000, 10000};
  const auto runsFor = [quick](int n) { return quick ? 3 : n >= 10000 ? 7 : n >= 1000 ? 11 : 31; };
  const std::string tarvik = bench::programPath("tarvik");
  const std::string ovixctl = bench::programPath("ovixctl");
  const bool dbus = haveDbus();

  std::printf("{\n");
  {
    bench::BenchPlatform platform(1, /*adder=*/true);
    const std::vector<std::string> env = {"OVIX_SERVICE_MANAGER=" + platform.socket()};
    auto figures = alternate(
        {[&] { return runOnce({bench::programPath("ovix-bench-noop")}); },
         [&] { return runOnce({"/bin/true"}); },
         [&] {
           return runOnce({tarvik, "call", "svc.00000", "1", "i32", "7"}, env);
         },
         // The same call by method name (one more round trip, for the description) and by code.
         [&] {
           return runOnce({ovixctl, "call", "bench.adder", "add", "2", "40"}, env);
         },
         [&] {
           return runOnce({ovixctl, "call", "bench.adder", "1", "i32", "2", "i32", "40"}, env);
         }},
        quick ? 5 : 101);
    std::printf(
        "  \"noop_start_us\": %.1f,\n  \"bin_true_us\": %.1f,\n  \"tarvik_call_us\": %.1f,\n"
        "  \"ovixctl_call_by_name_us\": %.1f,\n  \"ovixctl_call_by_code_us\": %.1f,\n",
        figures[0].micros, figures[1].micros, figures[2].micros, figures[3].micros,
        figures[4].micros);
  }

  std::printf("  \"list\": [\n");
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int n = sizes[i];
    bench::BenchPlatform platform(n);
    const std::vector<std::string> env = {"OVIX_SERVICE_MANAGER=" + platform.socket()};
    // tarvik alone first, for its scaling; then side by side with busctl, for the comparison
    // (dbus-daemon goes on working after busctl has exited, which would weigh on tarvik's figure).
    const auto list = [&] { return runOnce({tarvik, "list"}, env); };
    const Timing alone = alternate({list}, runsFor(n))[0];
    std::printf("    {\"n\": %d, \"tarvik_list_us\": %.1f, \"tarvik_list_rss_kib\": %ld", n,
                alone.micros, alone.maxRssKib);
    if (n == sizes.back()) {
      std::printf(", \"manager_rss_kib\": %ld", peakRssKib(platform.managerPid()));
    }
    if (n > 0) {
      // Side by side: tarvik, ovixctl and, when it is there, busctl (which goes last: dbus-daemon
      // works on after busctl has exited).
      std::unique_ptr<DbusBus> bus = dbus ? std::make_unique<DbusBus>(n) : nullptr;
      std::vector<std::pair<const char*, std::function<Timing()>>> commands = {
          {"paired_tarvik_list_us", list}, {"ovixctl_list_us", [&] {
                                              return runOnce({ovixctl, "list"}, env);
                                            }}};
      if (n == 1000) {
        commands.push_back({"tarvik_call_us", [&] {
                              return runOnce({tarvik, "call", "svc.00000", "1", "i32", "7"}, env);
                            }});
        commands.push_back({"ovixctl_call_us", [&] {
                              return runOnce({ovixctl, "call", "svc.00000", "1", "i32", "7"}, env);
                            }});
      }
      if (bus) {
        commands.push_back({"busctl_list_us", [&] {
                              return runOnce({"busctl", "--address=" + bus->address(), "list",
                                              "--no-pager", "--no-legend"});
                            }});
      }
      if (bus && n == 1000) {
        commands.push_back({"busctl_call_us", [&] {
                              return runOnce({"busctl", "--address=" + bus->address(), "call",
                                              "org.ovixbench.S00000", "/bench",
                                              "org.ovixbench.Echo", "Echo", "i", "7"});
                            }});
      }
      std::vector<std::function<Timing()>> runs;
      for (const auto& command : commands) runs.push_back(command.second);
      const auto figures = alternate(runs, runsFor(n));
      for (size_t c = 0; c < commands.size(); ++c) {
        std::printf(", \"%s\": %.1f", commands[c].first, figures[c].micros);
      }
    }
    std::printf("}%s\n", i + 1 < sizes.size() ? "," : "");
    std::fflush(stdout);
  }
  std::printf("  ]\n}\n");
  return 0;
}
