// The demo services that `ovix-session --demo` starts: small, real services that show what the
// platform carries. Each checks the interface token at the head of a request.
//
//   demo.echo      ovix.demo.IEcho            1: replies with the request after the token
//   demo.counter   ovix.demo.ICounter         demo.ovi: add, get, reset; listen and unlisten,
//                                             whose listeners are told of every change (one-way);
//                                             openSession, a counter of the caller's own
//                                             (counter.h)
//   demo.greeter   ovix.demo.IGreeter         demo.ovi: greet
//   demo.activity  ovix.demo.IActivityManager demo.ovi: startActivity, which describes the
//                                             intent as read
#pragma once

#include <vector>

#include "host_runner.h"

namespace ovix::demo {

std::vector<tools::HostedService> makeDemoServices();

}  // namespace ovix::demo
