// A host's end of one client's connection: who the client is, what its user is charged for it,
// how far a frame of it has been read, and the calls to its objects that wait for replies.
// HostClients (host_clients.h) reads, serves and answers it, holding its lock, and is alone in
// touching its state.
//
// It outlives the connection while anything holds it (a service may keep a proxy of one of the
// client's objects as long as it likes): once the connection is gone, or the host, every call
// through it answers kDeadObject.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <ovix/credentials.h>

#include "accounting/ledger.h"
#include "connection/connection.h"
#include "connection/given_up.h"
#include "host/wait_stack.h"
#include "wire/descriptors.h"

namespace ovix {

class HostClients;

class ClientConnection : public Connection {
 public:
  ClientConnection(std::weak_ptr<HostClients> clients, uint64_t id, OwnedSocket socket,
                   const Credentials& who, Charge seat, uint8_t version);

  // From any thread: the call is made with the host's lock, which is let go while it waits.
  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags, int timeoutMs) override;
  // From any thread, with or without the host's lock: the host sends the releases soon.
  void objectsChanged() override;
  uint64_t id() const { return id_; }
  uint8_t version() const { return version_; }

 private:
  friend class HostClients;

  status_t beforeCall(uint32_t flags) override;
  status_t exchange(Outgoing request, int timeoutMs, wire::Frame* reply, bool* sent) override;
  bool roomForObjects() const override;
  void objectsCounted() override;
  // Told there and then, by the thread that dropped the connection.
  void afterEnd(std::vector<ObjectTable::Notice> notices, std::vector<sp<IBinder>> gone) override;

  const std::weak_ptr<HostClients> clients_;  // the host's, while it serves
  const uint64_t id_;
  const uint8_t version_;
  std::atomic<bool> untidy_{false};  // releases wait, and it is in the host's list of such
  // The rest is HostClients', with its lock.
  uint32_t nextCallId_ = 1;  // of our next call to one of its objects
  GivenUpCalls givenUp_;     // version 4: our calls to it whose limit passed
  OwnedSocket socket_;
  Credentials who_;
  wire::FrameReader reader_;
  Charge seat_;            // the connection itself
  Charge request_;         // a request half received
  Charge objectsCharge_;   // objects on the connection, both ways
  std::vector<Wait*> waits_;  // calls to its objects waiting for replies
  bool dropped_ = false;   // gone: closed, and out of the host's clients
  bool cutOff_ = false;    // nothing more read or sent; dropped once its peer took what it was sent
  // Cut off or dropped: read without the lock, by the calls it made that ask whether it has gone.
  std::atomic<bool> gone_{false};
};

}  // namespace ovix
