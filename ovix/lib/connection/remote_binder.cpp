/*
 * Forwards transactions to the connection under this proxy's handle, and keeps the connection's
 * object table in step with the proxy's life and its death watches.
 */
#include "connection/remote_binder.h"

#include "connection/connection.h"

namespace ovix {

RemoteBinder::~RemoteBinder() {
  ObjectTable& table = connection_->objects();
  // A registered service's proxy only forgets its recipients; an imported one signals the
  // connection only when dropProxy leaves a release waiting.
  if (!imported_) {
    table.forgetRecipients(this);
  } else if (table.dropProxy(handle_, this)) {
    connection_->objectsChanged();
  }
}

status_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
  return connection_->transact(handle_, code, data, reply, flags, 0);
}

status_t RemoteBinder::sendTransactionWithin(uint32_t code, const Parcel& data, Parcel* reply,
                                             uint32_t flags, int timeoutMs) {
  return connection_->transact(handle_, code, data, reply, flags, timeoutMs);
}

status_t RemoteBinder::watchDeath(const sp<DeathRecipient>& recipient) {
  const status_t status = connection_->objects().watch(this, recipient);
  // A refused watch, such as kDeadObject after end, signals nothing.
  if (status == kOk) connection_->objectsChanged();
  return status;
}

status_t RemoteBinder::unwatchDeath(const sp<DeathRecipient>& recipient) {
  return connection_->objects().unwatch(this, recipient);
}

}  // namespace ovix
