// Calls told later (call.h): on a connection to a host of version 4, in flight at once with any
// other; else made on a completion thread and told there.
#include <ovix/call.h>

#include "client/completions.h"
#include "client/host_connection.h"
#include "connection/remote_binder.h"

namespace ovix {

void sendTransactionAsync(const sp<IBinder>& binder, uint32_t code, const Parcel& data,
                          Completion done, const Deadline& deadline) {
  if (!done) done = [](status_t, Parcel&) {};
  if (binder == nullptr) return tellLater(std::move(done), kDeadObject);
  if (const auto* remote = dynamic_cast<const RemoteBinder*>(binder.get())) {
    auto host = std::dynamic_pointer_cast<HostConnection>(remote->sharedConnection());
    // A host of version 3 takes one call at a time: its calls wait their turn as below.
    if (host && host->version() >= wire::kVersion4) {
      return host->transactAsync(remote->handle(), code, data, deadline, std::move(done));
    }
  }
  auto request = std::make_shared<Parcel>();
  if (const status_t status = request->copyFrom(data); status != kOk) {
    return tellLater(std::move(done), status);
  }
  Completions::get().post([binder, code, request, deadline, done = std::move(done)] {
    Parcel reply;
    const status_t status = binder->sendTransactionWithin(code, *request, &reply, 0, deadline);
    done(status, reply);
  });
}

}  // namespace ovix
