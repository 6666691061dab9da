// The service manager's event loop: one thread, non-blocking sockets, epoll.
//
// The server never blocks on a peer. Requests are answered from memory; answers that do not fit
// in a peer's socket wait in a bounded queue, and a peer whose queue outgrows its bound, or that
// breaks the wire format, is disconnected alone. When a peer goes, so do the names it registered.
//
// Every peer may be hostile. What a peer makes the server hold (connections, names, queued bytes,
// connections handed to a host) is bounded per peer and per user, and the cost of running out
// falls on the peer that asked: a lookup that cannot be served fails with a status, and a host is
// never disconnected for traffic it did not ask for.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include <ovix/parcel.h>

#include "descriptor_reaper.h"
#include "frame.h"
#include "log.h"
#include "manager_protocol.h"
#include "registry.h"
#include "unique_fd.h"

namespace ovix::servicemanager {

// The documented limits (docs/reliability.md). Each is enforced with a status to the peer and a
// line on standard error. A limit of 0 is worked out from the descriptor budget when the server
// starts (see Server).
struct Limits {
  size_t maxNames = 65536;                         // names registered in all
  size_t maxNamesPerPeer = 16384;                  // names one connection may hold
  size_t maxNamesPerUser = 4096;                   // names one user may hold (root: no limit)
  size_t maxPeers = 0;                             // connections at once
  size_t maxPeersPerUser = 0;                      // connections of one user at once
  size_t maxQueuedBytes = 256 * 1024;              // unsent answers waiting for one peer
  size_t maxQueuedBytesPerUser = 4 * 1024 * 1024;  // ... for all the peers of one user
  size_t maxQueuedHandovers = 64;                  // connections waiting for one busy host
};

// Who may register names: root, the manager's own user, and these users. Looking names up and
// listing them is open to every user who can reach the socket.
struct Policy {
  std::set<uid_t> allowedUids;
};

// What a turn of the loop came to.
enum class Turn {
  kServed,      // whatever was ready has been handled
  kStopSignal,  // a stop signal arrived
  kBroken,      // the loop itself cannot go on; failure() says why
};

class Server {
 public:
  // `listener` is a listening, non-blocking socket; `signalFd` a signalfd whose readiness stops
  // the loop (or -1).
  Server(UniqueFd listener, int signalFd, Limits limits, Policy policy);
  ~Server();

  // Serves until a stop signal arrives (kStopSignal) or the loop breaks (kBroken).
  Turn run();
  // Handles what is ready within `timeoutMs` (-1: waits for something), once.
  Turn poll(int timeoutMs);
  // Why the loop broke, for the log.
  const std::string& failure() const { return failure_; }
  // The limits in force, with those left at 0 worked out.
  const Limits& limits() const { return limits_; }

 private:
  // What the server closes of a peer's (its socket, the connections queued for it) goes to
  // closeSoon: a peer may have sent descriptors into them that would block a close.
  struct Outgoing {
    Outgoing() = default;
    Outgoing(Outgoing&&) = default;
    Outgoing& operator=(Outgoing&&) = default;
    ~Outgoing() { closeSoon(std::move(connection)); }

    wire::FrameHeader header;
    Parcel payload;
    UniqueFd connection;
    bool handover = false;  // a client's connection for a host: bounded apart from answers
    uid_t forUser = 0;      // a handover's client's user
    size_t weight = 0;      // what it counts against the queue's bound
  };
  struct Peer {
    ~Peer() { closeSoon(std::move(fd), Holders::kOnlyUs); }

    PeerId id;
    UniqueFd fd;
    manager::Credentials who;
    bool mayRegister = false;
    bool privileged = false;  // root or the manager's own user
    size_t namesHeld = 0;
    std::vector<PeerId> hostsHandedTo;  // hosts this client has been given a connection to
    std::deque<Outgoing> queue;
    size_t queuedBytes = 0;
    // Answers sent that the peer has not read yet, as the kernel last said (SIOCOUTQ) plus what
    // went out since: they pin kernel memory as queued ones pin ours, so they count the same.
    size_t unreadBytes = 0;
    size_t queuedHandovers = 0;
    std::unordered_map<uid_t, size_t> handoversByClientUser;  // this host's queued, by whom
    bool writable = true;                                     // false while waiting for EPOLLOUT
    bool watchingOut = false;  // whether EPOLLOUT is in the peer's epoll interest now
  };

  void acceptPeers();
  void refuse(UniqueFd fd, status_t status);
  void pauseAccepting();
  void resumeAccepting();
  void readFrom(Peer& peer);
  void handleRequest(Peer& peer, const wire::Frame& frame);
  void handleRegister(Peer& peer, const wire::Frame& frame);
  void handleLookup(Peer& peer, const wire::Frame& frame);
  void handleConnect(Peer& peer, const wire::Frame& frame);
  void handleList(Peer& peer, const wire::Frame& frame);
  // Makes a connection between `client` and `host`: one end goes to the host (queued apart from
  // its answers), the other to `clientEnd`. kNoResources when the host has too many waiting or
  // the manager is out of descriptors.
  status_t handOver(Peer& client, Peer& host, UniqueFd* clientEnd);
  bool handedTo(Peer& client, PeerId host);
  void reply(Peer& peer, uint32_t code, status_t status, Parcel payload = Parcel(),
             UniqueFd connection = UniqueFd());
  // Queues a frame for `peer` and sends what the socket takes; false if the peer was dropped.
  bool send(Peer& peer, Outgoing frame);
  bool flush(Peer& peer);
  void updateInterest(Peer& peer);
  void disconnect(PeerId id, const char* reason);
  bool mayRegister(uid_t uid) const;
  void measureUnread(Peer& peer);
  void countBytes(Peer& peer, size_t* field, ptrdiff_t delta);
  bool broken(std::string why);

  UniqueFd listener_;
  int signalFd_;
  UniqueFd epoll_;
  UniqueFd reserveFd_;    // given up to accept-and-refuse when the process is out of descriptors
  UniqueFd acceptTimer_;  // re-enables accepting after a pause for want of resources
  bool accepting_ = true;
  Limits limits_;
  size_t privilegedReserve_ = 0;        // connections past maxPeers kept for root and our own user
  size_t maxHandoversPerHostUser_ = 0;  // descriptors queued for all the hosts of one user
  Policy policy_;
  Registry registry_;
  PeerLog peerLog_;
  std::string failure_;
  std::unordered_map<uid_t, size_t> peersPerUser_;
  std::unordered_map<uid_t, size_t> namesPerUser_;
  std::unordered_map<uid_t, size_t> queuedBytesPerUser_;
  std::unordered_map<uid_t, size_t> handoversPerHostUser_;
  PeerId nextId_ = 16;  // ids below are the listener's, the signal's and the timer's
  std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
};

}  // namespace ovix::servicemanager
