// A host for the tests whose one service, "status.any", fails on request: a transaction with
// code C comes back with the status C (as an int32) and a reply holding the int32 C, so a test
// can have a live service answer with any status at all, documented or not.
//
//   ovix-test-status-host --ready-fd FD
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ovix/binder.h>
#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "readiness.h"

namespace {

class StatusService : public ovix::LocalBinder {
 public:
  StatusService() : LocalBinder(ovix::String16("test.IStatus")) {}

 protected:
  ovix::status_t onTransaction(uint32_t code, const ovix::Parcel&, ovix::Parcel* reply,
                               uint32_t) override {
    const auto status = static_cast<ovix::status_t>(code);
    const ovix::status_t written = reply->writeInt32(status);
    return written == ovix::kOk ? status : written;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--ready-fd") != 0) {
    std::fputs("Usage: ovix-test-status-host --ready-fd FD\n", stderr);
    return 2;
  }
  const int readyFd = std::atoi(argv[2]);
  auto host = ovix::ServiceHost::connect(ovix::serviceManagerPath());
  if (!host || host->addService(ovix::String16("status.any"), ovix::sp<StatusService>::make()) !=
                   ovix::kOk) {
    std::fputs("ovix-test-status-host: cannot register status.any\n", stderr);
    return 1;
  }
  ovix::common::reportReady(readyFd);
  // Serves until the manager goes away.
  host->setReconnect(false);  // a fixture: it ends with its manager
  return host->run() == ovix::kDeadObject ? 0 : 1;
}
