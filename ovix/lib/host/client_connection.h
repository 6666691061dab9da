// A host's end of one client's connection: who the client is, what its user is charged for it,
// how far a request of it has been read, and the calls to its objects that wait for replies.
// HostClients (host_clients.h) reads, serves and answers it on the host's serving thread, and is
// alone in touching its state there.
//
// It outlives the connection while anything holds it (a service may keep a proxy of one of the
// client's objects as long as it likes): once the connection is gone, or the host, every call
// through it answers kDeadObject.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <ovix/credentials.h>

#include "accounting/ledger.h"
#include "connection/connection.h"
#include "connection/given_up.h"
#include "host/call_inbox.h"
#include "host/wait_stack.h"
#include "wire/descriptors.h"

namespace ovix {

class HostClients;

class ClientConnection : public Connection {
 public:
  ClientConnection(std::weak_ptr<HostClients> clients, std::shared_ptr<CallInbox> inbox,
                   uint64_t id, OwnedSocket socket, const Credentials& who, Charge seat,
                   uint8_t version);

  // On the serving thread, the call is made there and then; from any other, through the inbox.
  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags, int timeoutMs) override;
  void objectsChanged() override;
  uint64_t id() const { return id_; }
  uint8_t version() const { return version_; }

 private:
  friend class HostClients;

  status_t beforeCall(uint32_t flags) override;
  status_t exchange(Outgoing request, int timeoutMs, wire::Frame* reply, bool* sent) override;
  bool roomForObjects() const override;
  void objectsCounted() override;
  // Told on the serving thread, there and then.
  void afterEnd(std::vector<ObjectTable::Notice> notices, std::vector<sp<IBinder>> gone) override;

  const std::weak_ptr<HostClients> clients_;  // the host's, while it serves
  const std::shared_ptr<CallInbox> inbox_;
  const uint64_t id_;
  const uint8_t version_;
  // The rest is HostClients', on the serving thread.
  uint32_t nextCallId_ = 1;  // of our next call to one of its objects
  GivenUpCalls givenUp_;     // version 4: our calls to it whose limit passed
  OwnedSocket socket_;
  Credentials who_;
  wire::FrameReader reader_;
  Charge seat_;            // the connection itself
  Charge request_;         // a request half received
  Charge objectsCharge_;   // objects on the connection, both ways
  std::vector<Wait*> waits_;  // calls to its objects waiting for replies, the latest last
  bool dropped_ = false;   // gone: closed, and out of the host's clients
  bool cutOff_ = false;    // nothing more is read or sent; dropped once its peer has taken what it was sent
  bool untidy_ = false;    // releases wait, and it is in the host's list of such connections
};

}  // namespace ovix
