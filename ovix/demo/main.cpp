// ovix-demo: the host of the demo services (see demo_services.h).
//
//   ovix-demo [--background] [--ready-fd FD]
#include <cstdio>
#include <cstring>

#include "demo_services.h"
#include "host_runner.h"

int main(int argc, char** argv) {
  ovix::tools::HostOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--background") == 0) {
      options.background = true;
    } else if (std::strcmp(argv[i], "--ready-fd") == 0 && i + 1 < argc &&
               ovix::tools::parseFd(argv[i + 1], &options.readyFd)) {
      ++i;
    } else {
      std::fputs("Usage: ovix-demo [--background] [--ready-fd FD]\n", stderr);
      return 2;
    }
  }
  return ovix::tools::runHost("ovix-demo", ovix::demo::makeDemoServices(), options);
}
