/*
 * Gives the host's end of one client connection its calls into HostClients, each through the weak
 * pointer to the host: once the host has gone, a call answers kDeadObject, a question answers
 * false, and a notice is ignored. transact checks size and nesting before taking the host's lock,
 * and each step of the call then runs under that lock.
 */
#include "host/client_connection.h"

#include "host/host_clients.h"

namespace ovix {

ClientConnection::ClientConnection(std::weak_ptr<HostClients> clients, uint64_t id,
                                   OwnedSocket socket, const Credentials& who, Charge seat,
                                   uint8_t version)
    : clients_(std::move(clients)),
      id_(id),
      version_(version),
      socket_(std::move(socket)),
      who_(who),
      reader_(wire::Descriptors::kRefused, who.uid),
      seat_(std::move(seat)) {}

status_t ClientConnection::transact(uint32_t handle, uint32_t code, const Parcel& data,
                                    Parcel* reply, uint32_t flags, int timeoutMs) {
  // Cleared first, so that a call refused on any of the checks below leaves no stale reply.
  if (reply) reply->clear();
  auto clients = clients_.lock();
  if (!clients) return kDeadObject;
  if (data.dataSize() > wire::kMaxPayload) return kTooLarge;
  // A call made from a call served inside another's wait, too deep.
  if (chain::depth() >= kMaxNestedCalls) return kLimitExceeded;
  // Locked records this lock for the thread, so that exchange can let it go while waiting for the
  // reply.
  const HostClients::Locked locked(*clients);
  return call(handle, code, data, reply, flags, timeoutMs);
}

void ClientConnection::objectsChanged() {
  if (auto clients = clients_.lock()) clients->setUntidy(*this);
}

status_t ClientConnection::beforeCall(uint32_t flags) {
  auto clients = clients_.lock();
  return clients ? clients->beforeCall(*this, flags) : kDeadObject;
}

status_t ClientConnection::exchange(Outgoing request, int timeoutMs, wire::Frame* reply,
                                    bool* sent) {
  auto clients = clients_.lock();
  if (!clients) return kDeadObject;
  return clients->exchange(*this, std::move(request), timeoutMs, reply, sent);
}

bool ClientConnection::roomForObjects() const {
  auto clients = clients_.lock();
  // A host that has gone has no room.
  return clients && clients->roomForObjects(*this);
}

void ClientConnection::objectsCounted() {
  if (auto clients = clients_.lock()) clients->recount(*this);
}

void ClientConnection::afterEnd(std::vector<ObjectTable::Notice> notices,
                                std::vector<sp<IBinder>> gone) {
  // Whoever watches its objects is told, and our objects it held go, here and now.
  for (auto& notice : notices) notice.recipient->objectDied(notice.who);
  notices.clear();
  gone.clear();
}

}  // namespace ovix
