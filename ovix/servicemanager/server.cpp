#include "server.h"

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "wire/descriptor_reaper.h"
#include "wire/descriptors.h"
#include "wire/manager_protocol.h"
#include "wire/socket.h"

namespace ovix::servicemanager {
namespace {

// Whether this process's user made the listening socket `fd` (its SO_PEERCRED names the maker).
bool madeHere(int fd) {
  ucred maker{};
  socklen_t size = sizeof maker;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &maker, &size) == 0 && maker.uid == ::geteuid();
}

// Descriptors kept back from connections: a sixteenth of the budget, at least 32, half of it for
// root and the manager's own user (and more where peers may pass descriptors: descriptorReserve).
size_t baseReserveOf(size_t budget) {
  return budget / 16 > 32 ? budget / 16 : 32;
}
size_t reserveOf(size_t budget) {
  return descriptorReserve(baseReserveOf(budget));
}

Limits withDefaults(Limits limits) {
  const size_t budget = raiseDescriptorLimit();  // already raised by main: this reads it
  const size_t reserve = reserveOf(budget);
  if (limits.connections == 0) {
    limits.connections = budget > 2 * reserve ? budget - reserve : budget / 2;
  }
  if (limits.connectionsPerUser == 0) {
    limits.connectionsPerUser = limits.connections / 4 > 0 ? limits.connections / 4 : 1;
  }
  return limits;
}

AdmissionLimits admissionLimits(const Limits& limits) {
  // Part of the budget is kept for root and the manager's own user, so that no crowd of other
  // users can keep them from registering and looking up; no other user may take more than its
  // share.
  AdmissionLimits admission;
  admission.connections = limits.connections;
  admission.privilegedReserve = baseReserveOf(raiseDescriptorLimit()) / 2;
  return admission;
}

// Every handover waiting for a host holds a descriptor here: the hosts of one user (who may have
// many, and may never read) get an eighth of the budget between them.
size_t handoverBudget(const Limits& limits) {
  const size_t eighth = raiseDescriptorLimit() / 8;
  return eighth > limits.queuedConnections ? eighth : limits.queuedConnections;
}

}  // namespace

Outgoing Server::greeting(status_t status) {
  Outgoing frame;
  frame.header.kind = wire::FrameKind::kGreeting;
  frame.header.status = status;
  frame.payload = wire::versionsPayload(wire::kOurVersions);
  return frame;
}

Server::Server(UniqueFd listener, int signalFd, Limits limits, Policy policy)
    : listener_(std::move(listener)),
      signalFd_(signalFd),
      reserveFd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      acceptTimer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      limits_(withDefaults(limits)),
      policy_(std::move(policy)),
      // Every per-user limit of the manager. Root and the manager's own user are the platform's
      // own: held to none of them but the refusals', which no user may leave unread past a few.
      ledger_(::geteuid(), {{Slot::kConnections, {limits_.connectionsPerUser, Exempt::kPrivileged}},
                            {Slot::kNames, {limits_.namesPerUser, Exempt::kPrivileged}},
                            {Slot::kBytes, {limits_.queuedBytesPerUser, Exempt::kPrivileged}},
                            {Slot::kHandovers, {handoverBudget(limits_), Exempt::kPrivileged}},
                            {Slot::kRefusals, {kRefusalsPerUser, Exempt::kNobody}}}),
      registry_(limits_.names),
      flow_(poller_, ledger_),
      admission_(ledger_, admissionLimits(limits_)),
      handovers_(ledger_, limits_.queuedConnections),
      requests_(registry_, ledger_, handovers_, peerLog_, limits_, policy_, *this),
      watchers_(flow_, *this) {
  // Nobody may hand the manager a descriptor: set on the listener, this holds for every
  // connection accepted from it, from the moment it is made.
  if (listener_.valid()) refuseDescriptors(listener_.get());
  // A short backlog, whoever made the listener (systemd's is the kernel's largest): a connection
  // the kernel has queued waits behind every one queued before it, and a user who keeps the
  // backlog full would make each wait thousands long. Past it, a connect waits for room (every
  // connect of ours may) and is let in as the loop takes connections. Listening again makes this
  // process the one a client's SO_PEERCRED names, so a listener another user made (root's socket
  // unit, for a manager that runs as its own user) keeps the backlog its unit gives it: clients
  // trust the manager by who made the socket.
  if (listener_.valid() && madeHere(listener_.get())) ::listen(listener_.get(), kBacklog);
  // What the loop must hear of, or it would wait for good: without it, it is broken.
  const auto watch = [this](int fd, PeerId id, const char* what) {
    if (fd >= 0 && !poller_.add(fd, id, EPOLLIN)) {
      broken(std::string("cannot watch ") + what + ": " + std::strerror(errno));
    }
  };
  watch(listener_.get(), kListenerId, "the listening socket");
  watch(signalFd_, kSignalId, "the stop signals");
  watch(acceptTimer_.get(), kAcceptTimerId, "the accept timer");
  // Where peers may pass descriptors, a user whose descriptors keep the closer threads busy is not
  // read until they are closed.
  if (const WakeEvent* closed = peersMayPassDescriptors() ? closesDone() : nullptr) {
    flow_.gate = roomForClosesOf;
    watch(closed->fd(), kClosesId, "the closer threads");
  }
  flow_.onLostDescriptor = [this](uint64_t id, status_t why) {
    if (Peer* peer = find(id)) {
      peerLog_.line(peer->who.uid, "cannot pass a connection to pid %d: %s",
                    static_cast<int>(peer->who.pid), statusName(why));
    }
  };
}

Server::~Server() {
  while (!peers_.empty()) erase(peers_.begin()->first);
}

Turn Server::run() {
  Turn turn;
  do {
    turn = poll(-1);
  } while (turn == Turn::kServed);
  return turn;
}

bool Server::broken(std::string why) {
  failure_ = std::move(why);
  return false;
}

Turn Server::poll(int timeoutMs) {
  if (!failure_.empty()) return Turn::kBroken;
  if (!poller_.valid()) {
    broken(std::string("cannot make an epoll instance: ") + std::strerror(ENOMEM));
    return Turn::kBroken;
  }
  epoll_event events[64];
  const int count = poller_.wait(events, 64, timeoutMs);
  if (count < 0) {
    broken(std::string("epoll_wait failed: ") + std::strerror(errno));
    return Turn::kBroken;
  }
  peerLog_.flush();
  for (int i = 0; i < count; ++i) {
    const PeerId id = events[i].data.u64;
    if (id == kSignalId) return Turn::kStopSignal;
    if (id == kListenerId) {
      acceptPeers();
    } else if (id == kAcceptTimerId) {
      resumeAccepting();
    } else if (id == kClosesId) {
      closesDone()->clear();
      flow_.recheck();
    } else {
      onPeerEvent(id, events[i].events);
    }
    if (!failure_.empty()) return Turn::kBroken;
    cutOffUnwatched();
  }
  return Turn::kServed;
}

void Server::cutOffUnwatched() {
  // Cutting one off changes its events again, which may fail again: then it goes at once.
  for (auto failed = flow_.takeFailed(); !failed.empty(); failed = flow_.takeFailed()) {
    for (const auto& [id, error] : failed) {
      Peer* peer = find(id);
      if (!peer) continue;
      if (peer->cutOff) {
        erase(id);  // it cannot even be waited for
        continue;
      }
      peerLog_.line(peer->who.uid, "cannot watch pid %d's connection: %s",
                    static_cast<int>(peer->who.pid), std::strerror(error));
      disconnect(id, nullptr);
    }
  }
}

Peer* Server::find(PeerId id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.get();
}

bool Server::drained(PeerId id) {
  return flow_.drained(id);
}

void Server::onPeerEvent(PeerId id, uint32_t events) {
  Peer* peer = find(id);
  if (!peer) return;  // dropped earlier in this round
  switch (flow_.onEvent(id, events)) {
    case Flow::Next::kWait:
      return;
    case Flow::Next::kGone:
      return peer->cutOff ? erase(id) : disconnect(id, nullptr);
    case Flow::Next::kRead:
      if (!peer->cutOff && flow_.mayRead(id)) readFrom(*peer);
      return;
  }
}

void Server::readFrom(Peer& peer) {
  // One frame a turn: a client waits for each answer, so a second read would nearly always find
  // nothing, and level-triggered epoll reports a peer again while it has more.
  wire::FrameReader reader(wire::Descriptors::kRefused, peer.who.uid);
  wire::Frame frame;
  const status_t status = reader.read(peer.socket.get(), &frame, /*nonBlocking=*/true);
  if (status == kWouldBlock) return;
  if (status == kDeadObject) return disconnect(peer.id, nullptr);
  const bool isRequest = frame.header.kind == wire::FrameKind::kTransaction;
  if ((status == kNoResources || status == kNoMemory) && isRequest) {
    // We could not take the frame in (out of descriptors or memory): not the peer's fault.
    Answer refused;
    refused.reply.header.kind = wire::FrameKind::kReply;
    refused.reply.header.code = frame.header.code;
    refused.reply.header.status = status;
    refused.reply.header.id = frame.header.id;
    return answer(peer, std::move(refused));
  }
  // Every request fits in one message; a larger frame is no request of this protocol.
  if (status == kPending || status == kTooLarge) {
    return disconnect(peer.id, "sent an oversized frame");
  }
  if (status == kVersionMismatch) {
    // A peer of another version: told which versions this manager speaks, as a greeting, which
    // every version can read, before it is let go.
    if (flow_.send(peer.id, greeting(kVersionMismatch)) != kOk) {
      return disconnect(peer.id, "sent a frame of another protocol version");
    }
    return disconnect(peer.id, "speaks another protocol version");
  }
  if (status != kOk) return disconnect(peer.id, "sent a malformed frame");
  if (!isRequest) return disconnect(peer.id, "sent a frame that is not a request");
  // A peer speaks the version of its first frame from then on; answers go in the same.
  if (peer.version == 0) {
    peer.version = frame.header.version;
    flow_.setVersion(peer.id, peer.version);
  } else if (frame.header.version != peer.version) {
    return disconnect(peer.id, "changed its protocol version");
  }
  // Objects travel only on host connections; nothing the manager is asked carries one.
  if (frame.header.frameFlags & wire::kCarriesObjects) {
    return disconnect(peer.id, "sent an object");
  }
  if (peer.role == Role::kWatcher) return disconnect(peer.id, "sent a request while watching");
  Answer answered = requests_.handle(peer, frame);
  answered.reply.header.id = frame.header.id;
  answer(peer, std::move(answered));
}

void Server::answer(Peer& peer, Answer answer) {
  const PeerId id = peer.id;
  if (answer.reply.payload.dataSize() + wire::kHeaderSizeV4 > limits_.queuedBytes) {
    peerLog_.line(peer.who.uid, "pid %d exceeded the limit of %zu queued bytes",
                  static_cast<int>(peer.who.pid), limits_.queuedBytes);
    return disconnect(id, "was to be sent more than it may hold");
  }
  if (answer.host != 0 && flow_.send(answer.host, std::move(answer.handover)) != kOk) {
    // The host has gone; its names go with it, and the client learns it has no such name.
    disconnect(answer.host, nullptr);
    answer.reply.connection.reset();
    answer.reply.payload.clear();
    answer.reply.header.status = kNameNotFound;
  }
  const bool watching =
      answer.reply.header.code == manager::kWatch && answer.reply.header.status == kOk;
  if (flow_.send(id, std::move(answer.reply)) != kOk) return disconnect(id, nullptr);
  if (watching) watchers_.add(id);
  for (const NameEvent& event : answer.events) tell(event);
}

void Server::tell(const NameEvent& event) {
  for (PeerId broken : watchers_.tell(event)) disconnect(broken, nullptr);
}

void Server::dropNames(Peer& peer) {
  // Names are copied out for the watchers only; they come in listing order.
  std::vector<String16> dropped;
  registry_.dropOwner(peer.id, watchers_.empty() ? nullptr : &dropped);
  for (String16& name : dropped) tell({manager::kRemoved, std::move(name), peer.id, peer.who});
}

void Server::disconnect(PeerId id, const char* reason) {
  Peer* peer = find(id);
  if (!peer || peer->cutOff) return;
  if (reason) {
    peerLog_.line(peer->who.uid, "pid %d %s; disconnected", static_cast<int>(peer->who.pid),
                  reason);
  }
  dropNames(*peer);
  peer->names.release();
  peer->namesHeld = 0;
  peer->handovers.clear();
  peer->cutOff = true;
  if (flow_.linger(id)) erase(id);
}

void Server::erase(PeerId id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  if (it->second->refused) --refusing_;
  if (!it->second->cutOff) dropNames(*it->second);
  watchers_.remove(id);
  flow_.close(id);  // out of the epoll set before the descriptor goes
  peers_.erase(it);
}

}  // namespace ovix::servicemanager
