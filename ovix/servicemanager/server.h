// The service manager's event loop: one thread, non-blocking sockets, epoll.
//
// The server never blocks on a peer. Requests are answered from memory; answers that do not fit
// in a peer's socket wait in a bounded queue, and a peer whose queue outgrows its bound, or that
// breaks the wire format, is disconnected alone. When a peer goes, so do the names it registered.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <set>
#include <unordered_map>

#include <sys/types.h>

#include <ovix/parcel.h>

#include "frame.h"
#include "registry.h"
#include "unique_fd.h"

namespace ovix::servicemanager {

// The documented limits (docs/reliability.md). Each is enforced with a status to the peer and a
// line on standard error.
struct Limits {
  size_t maxNames = 65536;             // names registered in all
  size_t maxNamesPerPeer = 16384;      // names one connection may hold
  size_t maxPeers = 4096;              // connections at once
  size_t maxPeersPerUser = 1024;       // connections of one user at once
  size_t maxQueuedBytes = 256 * 1024;  // unsent answers waiting for one peer
};

// Who may register names: root, the manager's own user, and these users. Looking names up and
// listing them is open to every user who can reach the socket.
struct Policy {
  std::set<uid_t> allowedUids;
};

class Server {
 public:
  // `listener` is a listening, non-blocking socket; `signalFd` a signalfd whose readiness stops
  // the loop (or -1).
  Server(UniqueFd listener, int signalFd, Limits limits, Policy policy);
  ~Server();

  // Serves until a signal arrives on the signal descriptor. Returns kOk then, or the failure that
  // made the loop itself unusable.
  status_t run();
  // Handles what is ready within `timeoutMs` (-1: waits for something), once. kOk, or kDeadObject
  // once a stop signal has arrived, or the failure of the loop itself.
  status_t poll(int timeoutMs);

  size_t peerCount() const { return peers_.size(); }

 private:
  struct Outgoing {
    wire::FrameHeader header;
    Parcel payload;
    UniqueFd connection;
  };
  struct Peer {
    PeerId id;
    UniqueFd fd;
    uid_t uid = 0;
    bool mayRegister = false;
    pid_t pid = 0;
    size_t namesHeld = 0;
    std::deque<Outgoing> queue;
    size_t queuedBytes = 0;
    bool writable = true;      // false while waiting for EPOLLOUT
    bool watchingOut = false;  // whether EPOLLOUT is in the peer's epoll interest now
  };

  void acceptPeers();
  void readFrom(Peer& peer);
  void handleRequest(Peer& peer, const wire::Frame& frame);
  void handleRegister(Peer& peer, const wire::Frame& frame);
  void handleLookup(Peer& peer, const wire::Frame& frame);
  void handleList(Peer& peer, const wire::Frame& frame);
  void reply(Peer& peer, uint32_t code, status_t status, Parcel payload = Parcel(),
             UniqueFd connection = UniqueFd());
  // Queues a frame for `peer` and sends what the socket takes; false if the peer was dropped.
  bool send(Peer& peer, Outgoing frame);
  bool flush(Peer& peer);
  void updateInterest(Peer& peer);
  void disconnect(PeerId id, const char* reason);
  bool mayRegister(uid_t uid) const;

  UniqueFd listener_;
  int signalFd_;
  UniqueFd epoll_;
  UniqueFd reserveFd_;  // given up to accept-and-close when the process is out of descriptors
  Limits limits_;
  Policy policy_;
  Registry registry_;
  std::unordered_map<uid_t, size_t> peersPerUser_;
  PeerId nextId_ = 16;  // ids below are the listener's and the signal's
  std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
};

}  // namespace ovix::servicemanager
