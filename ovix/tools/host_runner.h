// The common life of a service-host program (ovix-stub, ovix-demo): connect, register every
// service, tell whoever waits that the services are there, serve until told to stop.
#pragma once

#include <vector>

#include <ovix/binder.h>
#include <ovix/string16.h>

namespace ovix::tools {

struct HostedService {
  String16 name;
  sp<IBinder> binder;
};

struct HostOptions {
  // Return (status 0) once every service is registered and serve on in a background process
  // that has let go of the caller's standard streams.
  bool background = false;
  // Write one line to this descriptor once every service is registered, then close it (or -1).
  int readyFd = -1;
  // Outlive the manager: serve the clients already connected and register again with the next
  // manager at the same path. Without it, the host exits when its manager goes away.
  bool reconnect = true;
};

// Runs the host and returns the program's exit status: 0 when SIGTERM or SIGINT stopped it (or,
// not reconnecting, when the manager went away), 1 when the
// manager cannot be reached or refuses a name (with a line on standard error that says what to
// do).
int runHost(const char* program, const std::vector<HostedService>& services,
            const HostOptions& options);

}  // namespace ovix::tools
