// ovix-stub: a scriptable service host for tests and for trying a client against a fake service.
//
//   ovix-stub [--background] [--log FILE] [--ready-fd FD] [--] SPEC...
//
// SPEC is NAME=INTERFACE (the interface-name query answers INTERFACE; NAME= answers an empty
// name) or NAME! (the query fails). Every other transaction is answered with the request's own
// bytes, so a caller can see exactly what it sent.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include <ovix/binder.h>
#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "host_runner.h"

namespace {

constexpr const char* kProgram = "ovix-stub";
constexpr const char* kUsage =
    "Usage: ovix-stub [--background] [--log FILE] [--ready-fd FD] [--] SPEC...\n"
    "  SPEC is NAME=INTERFACE, or NAME! for a service whose interface query fails.\n"
    "  Every other transaction is answered with the request's bytes.\n"
    "  --background    return once every service is registered; serve on in the background\n"
    "  --log FILE      append 'NAME CODE FLAGS SIZE UID' for each transaction received\n"
    "  --ready-fd FD   write one line to FD once every service is registered\n"
    "  --reconnect     outlive the manager and register again with the next one\n"
    "  --delay MS      wait MS milliseconds before answering each transaction\n";

class StubService : public ovix::LocalBinder {
 public:
  StubService(std::string name, ovix::String16 interfaceName, bool failQuery, int logFd,
              int delayMs)
      : LocalBinder(std::move(interfaceName)),
        name_(std::move(name)),
        failQuery_(failQuery),
        logFd_(logFd),
        delayMs_(delayMs) {}

  ovix::status_t sendTransaction(uint32_t code, const ovix::Parcel& data, ovix::Parcel* reply,
                                 uint32_t flags) override {
    if (logFd_ >= 0) {
      // One write per line, before the reply, so a caller that has its reply can read the line.
      // The last field is the caller's uid, as the kernel told the service manager.
      const auto caller = ovix::ServiceHost::callingIdentity();
      const std::string line = name_ + ' ' + std::to_string(code) + ' ' + std::to_string(flags) +
                               ' ' + std::to_string(data.dataSize()) + ' ' +
                               (caller ? std::to_string(caller->uid) : "-") + '\n';
      [[maybe_unused]] ssize_t n = ::write(logFd_, line.data(), line.size());
    }
    if (delayMs_ > 0) {
      const timespec delay{delayMs_ / 1000, (delayMs_ % 1000) * 1000000L};
      ::nanosleep(&delay, nullptr);
    }
    return LocalBinder::sendTransaction(code, data, reply, flags);
  }

 protected:
  ovix::status_t onInterfaceQuery(ovix::Parcel* reply) override {
    return failQuery_ ? ovix::kInvalidOperation : LocalBinder::onInterfaceQuery(reply);
  }
  ovix::status_t onTransaction(uint32_t, const ovix::Parcel& data, ovix::Parcel* reply,
                               uint32_t) override {
    return reply->setData(data.data(), data.dataSize());
  }

 private:
  const std::string name_;
  const bool failQuery_;
  const int logFd_;
  const int delayMs_;
};

int usageError(const char* message, const char* detail) {
  if (message) std::fprintf(stderr, "%s: %s%s\n", kProgram, message, detail ? detail : "");
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ovix::tools::HostOptions options;
  const char* logPath = nullptr;
  int delayMs = 0;
  std::vector<const char*> specs;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (optionsDone || arg[0] != '-' || arg[1] != '-') {
      specs.push_back(arg);
    } else if (std::strcmp(arg, "--") == 0) {
      optionsDone = true;
    } else if (std::strcmp(arg, "--background") == 0) {
      options.background = true;
    } else if (std::strcmp(arg, "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(arg, "--log") == 0 && i + 1 < argc) {
      logPath = argv[++i];
    } else if (std::strcmp(arg, "--reconnect") == 0) {
      options.reconnect = true;
    } else if (std::strcmp(arg, "--delay") == 0 && i + 1 < argc) {
      if (!ovix::tools::parseFd(argv[++i], &delayMs) || delayMs > 3600000) {
        return usageError("bad milliseconds for --delay: ", argv[i]);
      }
    } else if (std::strcmp(arg, "--ready-fd") == 0 && i + 1 < argc) {
      if (!ovix::tools::parseFd(argv[++i], &options.readyFd)) {
        return usageError("bad descriptor for --ready-fd: ", argv[i]);
      }
    } else {
      return usageError("unknown option ", arg);
    }
  }
  if (specs.empty()) return usageError("no service given", nullptr);

  int logFd = -1;
  if (logPath) {
    logFd = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
      std::fprintf(stderr, "%s: cannot open %s: %s\n", kProgram, logPath, std::strerror(errno));
      return 1;
    }
  }

  std::vector<ovix::tools::HostedService> services;
  std::set<ovix::String16> seen;
  for (const char* spec : specs) {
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
      std::fprintf(stderr, "%s: bad service spec '%s': expected NAME=INTERFACE or NAME!\n",
                   kProgram, spec);
      return 2;
    }
    const ovix::String16 name16(name.c_str());
    if (name16.empty() || name16.size() > ovix::kMaxServiceNameLength ||
        name.find('\0') != std::string::npos) {
      std::fprintf(stderr, "%s: bad service spec '%s': a name is 1 to %zu characters\n", kProgram,
                   spec, ovix::kMaxServiceNameLength);
      return 2;
    }
    if (!seen.insert(name16).second) {
      std::fprintf(stderr, "%s: bad service spec '%s': %s is given twice\n", kProgram, spec,
                   name.c_str());
      return 2;
    }
    services.push_back({name16, ovix::sp<ovix::IBinder>(new StubService(
                                    name, std::move(interfaceName), failQuery, logFd, delayMs))});
  }
  return ovix::tools::runHost(kProgram, services, options);
}
