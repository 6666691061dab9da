// The demo services that `ovix-session --demo` starts: small, real services that show what the
// platform carries. Each checks the interface token at the head of a request.
//
//   demo.echo      ovix.demo.IEcho            1 ECHO: replies with the request after the token
//   demo.counter   ovix.demo.ICounter         1 ADD(int32) -> int32 total, 2 GET -> int32 total,
//                                             3 RESET -> int32 0
//   demo.greeter   ovix.demo.IGreeter         1 GREET(String16 name) -> String16 "Hello, NAME!"
//   demo.activity  ovix.demo.IActivityManager 1 START_ACTIVITY(intent record) -> String16 that
//                                             describes the record as read
#pragma once

#include <vector>

#include "host_runner.h"

namespace ovix::demo {

std::vector<tools::HostedService> makeDemoServices();

}  // namespace ovix::demo
