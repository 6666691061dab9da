// ovix-demo: the host of the demo services (see demo_services.h).
//
//   ovix-demo [--background] [--no-reconnect] [--ready-fd FD]
#include <climits>

#include "command_line.h"
#include "demo_services.h"
#include "host_runner.h"

namespace {

// Reads ovix-demo's options into HostOptions, then hands the demo services to runHost, whose
// result becomes the exit status.
constexpr const char* kProgram = "ovix-demo";
constexpr const char* kUsage =
    "Usage: ovix-demo [--background] [--no-reconnect] [--ready-fd FD]\n"
    "       ovix-demo --help | --version\n"
    "  Registers and serves the demo services: demo.echo, demo.counter, demo.greeter,\n"
    "  demo.activity.\n"
    "  --background    return once every service is registered; serve on in the background\n"
    "  --no-reconnect  exit when the manager goes away, rather than register again with the\n"
    "                  next one\n"
    "  --ready-fd FD   write one line to FD once every service is registered, then close it\n"
    "  --help          show this text and exit\n"
    "  --version       show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  ovix::tools::HostOptions options;
  ovix::common::CommandLine args(kProgram, kUsage, {"--ready-fd"}, argc, argv);
  while (args.next()) {
    if (args.is("--background")) {
      options.background = true;
    } else if (args.is("--no-reconnect")) {
      options.reconnect = false;
    } else if (args.is("--ready-fd")) {
      // Descriptors are ints, hence INT_MAX; a bad value is reported by number(), which sets
      // finished() and ends the loop.
      if (auto fd = args.number(0, INT_MAX, "a descriptor number")) {
        options.readyFd = static_cast<int>(*fd);
      }
    } else {
      // The usage error sets finished() to 2, so the next call to next() returns false.
      args.unknownOption();
    }
  }
  // Help and version (0) or a usage error (2) end here, before any service is made.
  if (args.finished()) return *args.finished();
  return ovix::tools::runHost(kProgram, ovix::demo::makeDemoServices(), options);
}
