// A host's side of the service manager: its one connection there, the names it registered, and
// the handovers of new clients that come on it.
//
// When the manager goes away and the host is to reconnect (the default), it tries the same path
// every retry period (where the manager's backlog is full, a connect waits for room there, on a
// thread of its own: waiting_connect.h) and, once a manager there greets it, registers every name
// again, one at a time: each answer sends the next, and nothing ever waits on the manager, so a
// manager that does not answer never keeps the host from its clients. A name another user took
// meanwhile is asked for again every second until it comes back; one the new manager refuses for
// any other reason is given up.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <ovix/credentials.h>
#include <ovix/status.h>
#include <ovix/string16.h>

#include "wire/frame.h"
#include "wire/poller.h"
#include "wire/socket.h"
#include "wire/unique_fd.h"
#include "wire/waiting_connect.h"

namespace ovix {

class HostRegistration {
 public:
  // A new client's connection, handed over by the manager, who the client is, and the protocol
  // version the connection speaks.
  using OnHandover =
      std::function<void(OwnedSocket connection, const Credentials& who, uint8_t version)>;

  // Events on the manager's connection come as `managerId`, the retry timer's as `timerId`.
  HostRegistration(Poller& poller, uint64_t managerId, uint64_t timerId, OnHandover onHandover);
  HostRegistration(const HostRegistration&) = delete;
  HostRegistration& operator=(const HostRegistration&) = delete;

  // Connects to the manager at `path`, waiting for room in its backlog and for its greeting.
  status_t connect(const std::string& path, PosixError* error);
  // Takes `manager`, a connection that has been greeted already and speaks `version` (for tests,
  // and connect()).
  bool adopt(UniqueFd manager, const std::string& path, uint8_t version = wire::kVersion3);
  bool ready() const { return manager_.valid() && greeted_; }

  // Registers `name` for the binder `handle` and waits for the manager's answer: kOk, or the
  // manager's refusal, or kDeadObject. What comes meanwhile (handovers, answers to registrations
  // sent earlier) is handled as it comes.
  status_t add(const String16& name, uint32_t handle);
  // Forgets a name (a registration that failed).
  void forget(const String16& name) { names_.erase(name); }
  const std::map<String16, uint32_t>& names() const { return names_; }

  // An event on the manager's connection. False when the manager has gone: it hung up, or broke
  // the protocol. A handover this process could not take (out of descriptors or memory) is lost
  // alone, and the client that asked for it sees its connection closed.
  bool onManagerEvent(uint32_t events);
  // The retry timer: one attempt to reach a manager again, or to ask again for contested names.
  void onTimer();
  // The manager has gone: with reconnect set, the timer starts trying the path again.
  void lost();

  void setReconnect(bool reconnect, int retryMs);
  bool reconnects() const { return reconnect_; }
  bool valid() const { return timer_.valid(); }

 private:
  struct Pending {
    String16 name;
    bool waitedFor;  // add() waits for this one; the event loop handles the others
  };

  status_t sendRegistration(const String16& name, bool waitedFor);
  void registerNext();
  bool takeReply(const wire::Frame& frame, status_t* waitedStatus);
  bool serve(bool blocking, status_t* waitedStatus);
  void armRetry(long ms);
  // False when the event loop would not change what it watches for.
  [[nodiscard]] bool watchForRoom(bool on);

  Poller& poller_;
  const uint64_t managerId_;
  const uint64_t timerId_;
  OnHandover onHandover_;
  std::string path_;
  UniqueFd manager_;
  wire::FrameReader reader_{wire::Descriptors::kFromManager};
  bool greeted_ = false;  // the manager has accepted the connection (reconnecting: not yet)
  uint8_t version_ = wire::kVersion3;  // the protocol version the connection speaks
  uint32_t nextId_ = 1;                // of the next request, in version 4
  UniqueFd timer_;        // armed while reconnecting, or while a name is contested
  bool reconnect_ = true;
  int retryMs_ = 100;
  bool waitingForRoom_ = false;  // a registration did not fit in the manager's socket

  std::map<String16, uint32_t> names_;  // registered names and their binders' handles
  std::deque<String16> toRegister_;     // names to register again with a new manager
  std::deque<Pending> pending_;         // registrations sent, in the order sent
  std::deque<String16> contested_;      // ours, but held by another user at the new manager
  // Last, so that it ends before what its thread wakes (timer_) goes.
  WaitingConnect waiting_;
};

}  // namespace ovix
