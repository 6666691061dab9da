// The service manager's event loop: one thread, non-blocking sockets, epoll.
//
// The server never blocks on a peer. Requests are answered from memory, one answer in flight per
// peer (flow.h): a peer's next request is read once it has taken the previous answer, so a peer
// that stops reading is simply no longer served. A peer that breaks the wire format is cut off
// alone; when a peer goes, so do the names it registered.
//
// Every peer may be hostile. What a peer makes the server hold (connections, names, answers not
// yet taken, connections handed to a host) is bounded per peer and per user, in one ledger, and
// the cost of running out falls on the peer that asked: a lookup that cannot be served fails with
// a status, and a host is never disconnected for traffic it did not ask for.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include <ovix/credentials.h>

#include "admission.h"
#include "accounting/flow.h"
#include "handovers.h"
#include "accounting/ledger.h"
#include "log.h"
#include "manager_limits.h"
#include "peer.h"
#include "wire/poller.h"
#include "registry.h"
#include "requests.h"
#include "wire/unique_fd.h"
#include "watchers.h"

namespace ovix::servicemanager {

// What a turn of the loop came to.
enum class Turn {
  kServed,      // whatever was ready has been handled
  kStopSignal,  // a stop signal arrived
  kBroken,      // the loop itself cannot go on; failure() says why
};

class Server final : private PeerDirectory {
 public:
  // `listener` is a listening, non-blocking socket (or invalid: connections come only through
  // adopt()); `signalFd` a signalfd whose readiness stops the loop (or -1).
  Server(UniqueFd listener, int signalFd, Limits limits, Policy policy);
  ~Server();

  // Serves until a stop signal arrives (kStopSignal) or the loop breaks (kBroken).
  Turn run();
  // Handles what is ready within `timeoutMs` (-1: waits for something), once.
  Turn poll(int timeoutMs);
  // Serves `connection`, whose peer the kernel says is `who`, as one accepted from the listener:
  // greeted with kOk, or with the refusal of admission and closed.
  void adopt(UniqueFd connection, const Credentials& who);

  // Why the loop broke, for the log.
  const std::string& failure() const { return failure_; }
  // The limits in force, with those left at 0 worked out.
  const Limits& limits() const { return limits_; }
  size_t peers() const { return peers_.size(); }
  // What `uid`'s peers hold of `slot` now.
  size_t used(uid_t uid, Slot slot) const { return ledger_.used(uid, slot); }

 private:
  // What events are for, when they are not for a peer.
  static constexpr PeerId kListenerId = 1;
  static constexpr PeerId kSignalId = 2;
  static constexpr PeerId kAcceptTimerId = 3;
  static constexpr PeerId kClosesId = 4;
  // Lines about refused connections whose user is not known yet share one rate limit.
  static constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);
  // Refused connections kept until their refusal is read, so that what they leave in the kernel
  // is counted: this many a user; past it, or past a quarter of the reserve, one is closed
  // unanswered.
  static constexpr size_t kRefusalsPerUser = 16;
  static Outgoing greeting(status_t status);

  Peer* find(PeerId id) override;
  bool drained(PeerId id) override;

  void acceptPeers();
  void acceptWithReserve();
  void refuse(UniqueFd fd, const Credentials& who, status_t status);
  void pauseAccepting();
  void resumeAccepting();
  void onPeerEvent(PeerId id, uint32_t events);
  // Cuts off the peers whose events the flow could not change as it had to.
  void cutOffUnwatched();
  void readFrom(Peer& peer);
  void answer(Peer& peer, Answer answer);
  void tell(const NameEvent& event);
  // Drops the names `peer` holds, and tells the watchers.
  void dropNames(Peer& peer);
  // Cuts a peer off: its names go now; its connection once it has taken what it was sent.
  void disconnect(PeerId id, const char* reason);
  void erase(PeerId id);
  bool broken(std::string why);

  UniqueFd listener_;
  int signalFd_;
  Poller poller_;
  UniqueFd reserveFd_;    // given up to accept-and-refuse when the process is out of descriptors
  UniqueFd acceptTimer_;  // re-enables accepting after a pause for want of resources
  bool accepting_ = true;
  Limits limits_;
  Policy policy_;
  Ledger ledger_;
  Registry registry_;
  PeerLog peerLog_;
  Flow flow_;
  Admission admission_;
  Handovers handovers_;
  Requests requests_;
  Watchers watchers_;
  std::string failure_;
  size_t refusing_ = 0;  // refused connections waiting for their refusal to be read
  PeerId nextId_ = 16;   // ids below are the listener's, the signal's and the timer's
  std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
};

}  // namespace ovix::servicemanager
