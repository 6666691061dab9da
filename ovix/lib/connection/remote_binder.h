// A reference to one object of another process: the connection it is reached over and its
// handle there.
#pragma once

#include <cstdint>
#include <memory>

#include <ovix/binder.h>

namespace ovix {

class Connection;

// `imported`: an object the other end handed out on the connection, released when its last proxy
// here goes; otherwise a registered service's.
class RemoteBinder : public IBinder {
 public:
  RemoteBinder(std::shared_ptr<Connection> connection, uint32_t handle, bool imported = false)
      : connection_(std::move(connection)), handle_(handle), imported_(imported) {}
  ~RemoteBinder() override;

  status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;
  status_t sendTransactionWithin(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 int timeoutMs) override;
  status_t watchDeath(const sp<DeathRecipient>& recipient) override;
  status_t unwatchDeath(const sp<DeathRecipient>& recipient) override;

  const Connection* connection() const { return connection_.get(); }
  const std::shared_ptr<Connection>& sharedConnection() const { return connection_; }
  uint32_t handle() const { return handle_; }

 private:
  const std::shared_ptr<Connection> connection_;
  const uint32_t handle_;
  const bool imported_;
};

}  // namespace ovix
