// ovix-stub: a scriptable service host for tests and for trying a client against a fake service.
//
//   ovix-stub [--background] [--log FILE] [--delay MS] [--no-reconnect] [--ready-fd FD] [--] SPEC...
//
// SPEC is NAME=INTERFACE (the interface-name query answers INTERFACE; NAME= answers an empty
// name) or NAME! (the query fails). Every other transaction is answered with the request's own
// bytes, so a caller can see exactly what it sent.
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <ovix/binder.h>
#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "command_line.h"
#include "host_runner.h"

namespace {

constexpr const char* kProgram = "ovix-stub";
constexpr const char* kUsage =
    "Usage: ovix-stub [--background] [--log FILE] [--delay MS] [--no-reconnect] [--ready-fd FD]\n"
    "                 [--] SPEC...\n"
    "       ovix-stub --help | --version\n"
    "  SPEC is NAME=INTERFACE, or NAME! for a service whose interface query fails.\n"
    "  Every other transaction is answered with the request's bytes.\n"
    "  --background    return once every service is registered; serve on in the background\n"
    "  --log FILE      append 'NAME CODE FLAGS SIZE UID' for each transaction received\n"
    "  --delay MS      wait MS milliseconds (0 to 3600000) before answering each transaction\n"
    "  --no-reconnect  exit when the manager goes away, rather than register again with the\n"
    "                  next one\n"
    "  --ready-fd FD   write one line to FD once every service is registered, then close it\n"
    "  --help          show this text and exit\n"
    "  --version       show the version and exit\n";
// Bounds --delay, so the milliseconds always fit the int each service keeps and the sleep below.
constexpr uint64_t kMaxDelayMs = 3600000;  // an hour

// A service that logs one line and sleeps, when asked, for each transaction before LocalBinder
// handles it, with overrides for the interface query and for the remaining transactions.
class StubService : public ovix::LocalBinder {
 public:
  StubService(std::string name, ovix::String16 interfaceName, bool failQuery, int logFd,
              int delayMs)
      : LocalBinder(std::move(interfaceName)),
        name_(std::move(name)),
        failQuery_(failQuery),
        logFd_(logFd),
        delayMs_(delayMs) {}

  // Logs and delays, then passes on to LocalBinder, so both apply to whatever code the caller
  // sent.
  ovix::status_t sendTransaction(uint32_t code, const ovix::Parcel& data, ovix::Parcel* reply,
                                 uint32_t flags) override {
    if (logFd_ >= 0) {
      // One write per line, before the reply, so a caller that has its reply can read the line.
      // The last field is the caller's uid, as the kernel told the service manager.
      const auto caller = ovix::ServiceHost::callingIdentity();
      // Five fields separated by spaces; the uid field is '-' when callingIdentity gives nothing.
      const std::string line = name_ + ' ' + std::to_string(code) + ' ' + std::to_string(flags) +
                               ' ' + std::to_string(data.dataSize()) + ' ' +
                               (caller ? std::to_string(caller->uid) : "-") + '\n';
      // A failed or short write is ignored, so logging never changes the answer.
      [[maybe_unused]] ssize_t n = ::write(logFd_, line.data(), line.size());
    }
    if (delayMs_ > 0) {
      // Splits milliseconds into seconds and nanoseconds: 2500 ms gives 2 s and 500000000 ns.
      const timespec delay{delayMs_ / 1000, (delayMs_ % 1000) * 1000000L};
      ::nanosleep(&delay, nullptr);
    }
    return LocalBinder::sendTransaction(code, data, reply, flags);
  }

 protected:
  ovix::status_t onInterfaceQuery(ovix::Parcel* reply) override {
    // With NAME! the query answers kInvalidOperation rather than the interface name.
    return failQuery_ ? ovix::kInvalidOperation : LocalBinder::onInterfaceQuery(reply);
  }
  ovix::status_t onTransaction(uint32_t, const ovix::Parcel& data, ovix::Parcel* reply,
                               uint32_t) override {
    // Copies the request's bytes as the reply, so the caller sees what it sent; the status is the
    // one setData returns.
    return reply->setData(data.data(), data.dataSize());
  }

 private:
  const std::string name_;
  const bool failQuery_;
  // Shared by every service of this process; -1 when no log was asked for.
  const int logFd_;
  const int delayMs_;
};

}  // namespace

int main(int argc, char** argv) {
  ovix::tools::HostOptions options;
  const char* logPath = nullptr;
  int delayMs = 0;
  std::vector<const char*> specs;
  // These three take a value; the others are flags.
  ovix::common::CommandLine args(kProgram, kUsage, {"--log", "--delay", "--ready-fd"}, argc, argv);
  while (args.next()) {
    if (args.isOperand()) {
      specs.push_back(args.arg());
    } else if (args.is("--background")) {
      options.background = true;
    } else if (args.is("--log")) {
      logPath = args.value();
    } else if (args.is("--no-reconnect")) {
      options.reconnect = false;
    } else if (args.is("--reconnect")) {  // the default now; still accepted
      options.reconnect = true;
    } else if (args.is("--delay")) {
      // Only a value within 0 to kMaxDelayMs is taken.
      if (auto ms = args.number(0, kMaxDelayMs, "a number of milliseconds from 0 to 3600000")) {
        delayMs = static_cast<int>(*ms);
      }
    } else if (args.is("--ready-fd")) {
      if (auto fd = args.number(0, INT_MAX, "a descriptor number")) {
        options.readyFd = static_cast<int>(*fd);
      }
    } else {
      args.unknownOption();
    }
  }
  if (args.finished()) return *args.finished();
  if (specs.empty()) return args.fail("no service given: expected NAME=INTERFACE or NAME!");

  int logFd = -1;
  if (logPath) {
    // Opened once, before any service exists, and shared by all of them; O_APPEND keeps each
    // line's write at the file's end even when several stubs log to one file.
    logFd = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
      std::fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, logPath, std::strerror(errno));
      return 1;
    }
  }

  std::vector<ovix::tools::HostedService> services;
  std::set<ovix::String16> seen;
  for (const char* spec : specs) {
    // The first '=' splits the spec: 'a=b=c' gives name 'a' and interface 'b=c', and 'x=y!' is a
    // NAME=INTERFACE spec whose interface is 'y!'.
    const char* equals = std::strchr(spec, '=');
    const size_t length = std::strlen(spec);
    std::string name;
    ovix::String16 interfaceName;
    bool failQuery = false;
    if (equals) {
      name.assign(spec, static_cast<size_t>(equals - spec));
      interfaceName = ovix::String16(equals + 1);
    } else if (length > 0 && spec[length - 1] == '!') {
      name.assign(spec, length - 1);
      failQuery = true;
    } else {
      return args.fail("bad service spec '" + std::string(spec) +
                       "': expected NAME=INTERFACE or NAME!");
    }
    const ovix::String16 name16(name.c_str());
    // The length is counted in String16 units, after conversion from the command line's bytes.
    if (name16.empty() || name16.size() > ovix::kMaxServiceNameLength) {
      return args.fail("bad service spec '" + std::string(spec) + "': a name is 1 to " +
                       std::to_string(ovix::kMaxServiceNameLength) + " characters");
    }
    // insert fails on a name already taken, so two specs naming one service end the program before
    // anything registers.
    if (!seen.insert(name16).second) {
      return args.fail("bad service spec '" + std::string(spec) + "': " + name + " is given twice");
    }
    // Every service gets the same log descriptor and delay.
    services.push_back({name16, ovix::sp<ovix::IBinder>(new StubService(
                                    name, std::move(interfaceName), failQuery, logFd, delayMs))});
  }
  // runHost connects, registers each service in spec order and serves; its result is the exit
  // status.
  return ovix::tools::runHost(kProgram, services, options);
}
