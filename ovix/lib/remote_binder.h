// The client's proxy for a binder that lives in another process.
#pragma once

#include <mutex>

#include <ovix/binder.h>

#include "unique_fd.h"

namespace ovix {

// Owns one connection to the object's host. Transactions on one proxy are serialised; a proxy
// whose host has gone answers kDeadObject at once from then on.
class RemoteBinder : public IBinder {
 public:
  explicit RemoteBinder(UniqueFd connection) : connection_(std::move(connection)) {}

  status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;

 private:
  std::mutex mutex_;
  UniqueFd connection_;  // invalid once the host has gone
};

// Sends a transaction on `fd` and waits for its reply: the one request-reply exchange that the
// proxy and the service manager's client share. Returns the transport's status (kDeadObject,
// kProtocolError, ...); when that is kOk, `replyStatus` holds the status the peer answered with and
// `attached` (when given) the connection that came with the reply.
status_t transact(int fd, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                  status_t* replyStatus, UniqueFd* attached = nullptr);

}  // namespace ovix
