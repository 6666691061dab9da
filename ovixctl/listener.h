// What ovixctl hands a service for a parameter given as @listen: an object of the parameter's
// interface, served by this process, that prints every call it receives, decoded by the
// interface's description, one line each (one JSON object with --json).
//
//   Listening listening(run, count);             // before anything is handed out
//   request.writeStrongBinder(listening.serve(definitions, interface, "listener"));
//   ... the call, its reply printed ...
//   return listening.wait(service, what);
//
// The objects are served on a thread of the library, so a call may come while the call that
// handed them out is still waiting for its reply: what comes before wait() is held, and printed
// after the reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <ovix/binder.h>

#include "ctl.h"
#include "definitions.h"

namespace ovixctl {

class Listening {
 public:
  // Stops SIGINT and SIGTERM from ending the process, for wait() to take instead. Every thread
  // the library starts from now on inherits that, so the constructor must run before the first
  // object is handed out. `count` is how many calls to wait for; 0 is no bound.
  Listening(const Run& run, uint64_t count);
  ~Listening();
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  // A new object of `interface` (of `definitions`, which it copies), whose calls are printed
  // under the parameter's name.
  ovix::sp<ovix::IBinder> serve(const ovix::idl::Definitions& definitions,
                                const ovix::idl::Interface& interface, const std::string& param);

  // Prints what has come, then each call as it comes, until `count` calls have come (kSucceeded),
  // a stop signal came (kSucceeded), the output was lost or `service`, the command's `what`, is
  // gone (kFailed, after the error line).
  int wait(const ovix::sp<ovix::IBinder>& service, const std::string& what);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ovixctl
