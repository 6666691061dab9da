#include "server.h"

#include <cstring>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "socket.h"

namespace ovix::servicemanager {
namespace {

constexpr PeerId kListenerId = 1;
constexpr PeerId kSignalId = 2;
constexpr PeerId kAcceptTimerId = 3;
// A queued descriptor weighs this much against the queue's bound, so that a peer cannot hoard
// descriptors in tiny frames.
constexpr size_t kDescriptorWeight = 4096;
// How long accepting pauses when the system is out of memory or descriptors and no reserve is left
// to refuse a connection with.
constexpr long kAcceptPauseMs = 100;
// The hosts a client is remembered to have a connection to. Past this, forgotten ones cost at most
// a connection made again.
constexpr size_t kHostsRememberedPerClient = 256;
// Connections taken off the backlog in one turn of the loop.
constexpr int kAcceptsPerTurn = 16;
// Lines about refused connections whose user is not known yet share one rate limit.
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

bool addWatch(int epoll, int fd, PeerId id, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

size_t weightOf(const Parcel& payload, const UniqueFd& connection) {
  return wire::kHeaderSize + payload.dataSize() + (connection.valid() ? kDescriptorWeight : 0);
}

}  // namespace

Server::Server(UniqueFd listener, int signalFd, Limits limits, Policy policy)
    : listener_(std::move(listener)),
      signalFd_(signalFd),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      reserveFd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      acceptTimer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      limits_(limits),
      policy_(std::move(policy)),
      registry_(limits.maxNames) {
  // Connections are what descriptors go to. Part of the budget is kept for root and the
  // manager's own user, so that no crowd of other users can keep them from registering and
  // looking up; and no one other user may take more than a quarter of it.
  const size_t budget = raiseDescriptorLimit();  // already raised by main: this reads it
  const size_t reserve = budget / 16 > 32 ? budget / 16 : 32;
  if (limits_.maxPeers == 0)
    limits_.maxPeers = budget > 2 * reserve ? budget - reserve : budget / 2;
  if (limits_.maxPeersPerUser == 0) {
    limits_.maxPeersPerUser = limits_.maxPeers / 4 > 0 ? limits_.maxPeers / 4 : 1;
  }
  privilegedReserve_ = reserve / 2;
  // Every handover waiting for a host holds a descriptor here: the hosts of one user (who may
  // have many, and may never read) get an eighth of the budget between them.
  maxHandoversPerHostUser_ =
      budget / 8 > limits_.maxQueuedHandovers ? budget / 8 : limits_.maxQueuedHandovers;
  addWatch(epoll_.get(), listener_.get(), kListenerId, EPOLLIN);
  if (signalFd_ >= 0) addWatch(epoll_.get(), signalFd_, kSignalId, EPOLLIN);
  if (acceptTimer_.valid()) addWatch(epoll_.get(), acceptTimer_.get(), kAcceptTimerId, EPOLLIN);
}

Server::~Server() = default;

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
  if (!epoll_.valid()) {
    broken(std::string("cannot make an epoll instance: ") + std::strerror(ENOMEM));
    return Turn::kBroken;
  }
  epoll_event events[64];
  int count = retryOnEintr([&] { return ::epoll_wait(epoll_.get(), events, 64, timeoutMs); });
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
      if (!failure_.empty()) return Turn::kBroken;
      continue;
    }
    if (id == kAcceptTimerId) {
      resumeAccepting();
      continue;
    }
    auto it = peers_.find(id);
    if (it == peers_.end()) continue;  // dropped earlier in this round
    Peer& peer = *it->second;
    if (events[i].events & EPOLLOUT) {
      peer.writable = true;
      if (!flush(peer)) continue;
    }
    if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(peer);
  }
  return Turn::kServed;
}

bool Server::mayRegister(uid_t uid) const {
  return uid == 0 || uid == ::geteuid() || policy_.allowedUids.contains(uid);
}

void Server::refuse(UniqueFd fd, status_t status) {
  // Told before it is closed, so that the client reports a refusal rather than an empty registry.
  wire::FrameHeader greeting;
  greeting.kind = wire::FrameKind::kGreeting;
  greeting.status = status;
  discard(wire::sendFrame(fd.get(), greeting, Parcel(), -1, true),
          "the connection closes either way; a peer that cannot take the greeting sees the close");
  closeSoon(std::move(fd), Holders::kOnlyUs);
}

void Server::pauseAccepting() {
  epoll_event event{};
  event.data.u64 = kListenerId;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &event);
  const itimerspec once{{0, 0}, {0, kAcceptPauseMs * 1000000L}};
  ::timerfd_settime(acceptTimer_.get(), 0, &once, nullptr);
  accepting_ = false;
}

void Server::resumeAccepting() {
  uint64_t expirations;
  [[maybe_unused]] ssize_t n = ::read(acceptTimer_.get(), &expirations, sizeof expirations);
  if (!reserveFd_.valid()) reserveFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenerId;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &event);
  accepting_ = true;
}

void Server::acceptPeers() {
  // A few a turn, then the peers already being served: a flood of connections must not starve
  // them. Level-triggered epoll reports the listener again while connections wait.
  for (int taken = 0; accepting_ && taken < kAcceptsPerTurn; ++taken) {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      const int error = errno;
      switch (error) {
        case EAGAIN:
          return;
        case EINTR:
        case ECONNABORTED:  // a connection that went before it was taken
        case EPROTO:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
          // Out of descriptors: free the reserve to take the connection off the backlog, tell it
          // so and close it, so that the listener does not spin and the client learns why.
          // (accept reports EMFILE before it looks at the backlog, so there may be nothing to
          // take.)
          if (reserveFd_.valid()) {
            reserveFd_.reset();
            UniqueFd refused(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            const bool drained = !refused.valid() && errno == EAGAIN;
            if (refused.valid()) {
              peerLog_.line(kUnknownUser, "out of descriptors; refusing a connection");
              refuse(std::move(refused), kNoResources);
            }
            reserveFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (drained) return;
            if (reserveFd_.valid()) continue;
          }
          pauseAccepting();
          return;
        case ENOMEM:
        case ENOBUFS:
          peerLog_.line(kUnknownUser, "out of memory; not accepting for %ld ms", kAcceptPauseMs);
          pauseAccepting();
          return;
        default:
          // The listener itself is unusable (not a socket, not listening): waiting for it to
          // become ready again would spin.
          broken(std::string("cannot accept connections: ") + std::strerror(error));
          return;
      }
    }
    // The kernel's word on who connected: credentials cannot be claimed, only read.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      closeSoon(std::move(fd), Holders::kOnlyUs);
      continue;
    }
    const bool privileged = credentials.uid == 0 || credentials.uid == ::geteuid();
    if (peers_.size() >= limits_.maxPeers + (privileged ? privilegedReserve_ : 0)) {
      peerLog_.line(credentials.uid, "connection limit (%zu) reached; refusing pid %d",
                    limits_.maxPeers, static_cast<int>(credentials.pid));
      refuse(std::move(fd), kLimitExceeded);
      continue;
    }
    size_t& ofUser = peersPerUser_[credentials.uid];
    if (!privileged && ofUser >= limits_.maxPeersPerUser) {
      peerLog_.line(credentials.uid, "uid %u reached the limit of %zu connections; refusing pid %d",
                    static_cast<unsigned>(credentials.uid), limits_.maxPeersPerUser,
                    static_cast<int>(credentials.pid));
      refuse(std::move(fd), kLimitExceeded);
      continue;
    }
    auto peer = std::make_unique<Peer>();
    peer->id = nextId_++;
    peer->who = {credentials.uid, credentials.gid, credentials.pid};
    peer->privileged = privileged;
    peer->mayRegister = mayRegister(credentials.uid);
    if (!addWatch(epoll_.get(), fd.get(), peer->id, EPOLLIN)) {
      if (ofUser == 0) peersPerUser_.erase(credentials.uid);
      refuse(std::move(fd), kNoResources);
      continue;
    }
    ++ofUser;
    peer->fd = std::move(fd);
    Peer& added = *peers_.emplace(peer->id, std::move(peer)).first->second;
    Outgoing greeting;
    greeting.header.kind = wire::FrameKind::kGreeting;
    send(added, std::move(greeting));
  }
}

void Server::readFrom(Peer& peer) {
  // One frame a turn: a client waits for each answer, so a second read would nearly always find
  // nothing and cost a system call for it, and level-triggered epoll reports a peer again while
  // it has more.
  const PeerId id = peer.id;
  wire::Frame frame;
  status_t status = wire::receiveFrame(peer.fd.get(), &frame, /*nonBlocking=*/true);
  if (status == kWouldBlock) return;
  if (status == kDeadObject) return disconnect(id, nullptr);
  const bool isRequest = frame.header.kind == wire::FrameKind::kTransaction;
  if ((status == kNoResources || status == kNoMemory) && isRequest) {
    // We could not take the frame in (out of descriptors or memory): not the peer's fault.
    return reply(peer, frame.header.code, status);
  }
  if (status != kOk) {
    return disconnect(id,
                      status == kTooLarge ? "sent an oversized frame" : "sent a malformed frame");
  }
  if (!isRequest) return disconnect(id, "sent a frame that is not a request");
  measureUnread(peer);
  handleRequest(peer, frame);
}

void Server::handleRequest(Peer& peer, const wire::Frame& frame) {
  switch (frame.header.code) {
    case manager::kRegisterService:
      return handleRegister(peer, frame);
    case manager::kLookupService:
      return handleLookup(peer, frame);
    case manager::kListServices:
      return handleList(peer, frame);
    case manager::kConnectHost:
      return handleConnect(peer, frame);
    default:
      return reply(peer, frame.header.code, kUnknownTransaction);
  }
}

void Server::handleRegister(Peer& peer, const wire::Frame& frame) {
  ParcelReader in(frame.payload);
  String16 name;
  uint32_t handle = 0;
  status_t status = in.readString16(&name);
  if (status == kOk) status = in.readUint32(&handle);
  const Registry::Entry* held = status == kOk ? registry_.entry(name) : nullptr;
  auto holder = held ? peers_.find(held->owner) : peers_.end();
  size_t& ofUser = namesPerUser_[peer.who.uid];
  if (status != kOk || !isValidServiceName(name)) {
    status = kBadValue;
  } else if (!peer.mayRegister) {
    peerLog_.line(peer.who.uid, "uid %u (pid %d) may not register names; refused %s",
                  static_cast<unsigned>(peer.who.uid), static_cast<int>(peer.who.pid),
                  name.toUtf8().c_str());
    status = kPermissionDenied;
  } else if (held && held->owner == peer.id) {
    status = registry_.add(name, peer.id, handle);  // again, perhaps for another binder
  } else if (peer.namesHeld >= limits_.maxNamesPerPeer) {
    peerLog_.line(peer.who.uid, "pid %d reached the limit of %zu names per connection",
                  static_cast<int>(peer.who.pid), limits_.maxNamesPerPeer);
    status = kLimitExceeded;
  } else if (holder != peers_.end()) {
    // A live host's name: only its own user may move it to another connection. The user's count
    // of names stays as it was.
    if (holder->second->who.uid != peer.who.uid) {
      status = kAlreadyExists;
    } else {
      registry_.transfer(name, peer.id, handle);
      --holder->second->namesHeld;
      ++peer.namesHeld;
      status = kOk;
    }
  } else if (peer.who.uid != 0 && ofUser >= limits_.maxNamesPerUser) {
    peerLog_.line(peer.who.uid, "uid %u reached the limit of %zu names",
                  static_cast<unsigned>(peer.who.uid), limits_.maxNamesPerUser);
    status = kLimitExceeded;
  } else {
    status = registry_.add(name, peer.id, handle);
    if (status == kOk) {
      ++peer.namesHeld;
      ++ofUser;
    } else if (status == kLimitExceeded) {
      peerLog_.line(peer.who.uid, "the limit of %zu names is reached; refused %s", limits_.maxNames,
                    name.toUtf8().c_str());
    }
  }
  if (ofUser == 0) namesPerUser_.erase(peer.who.uid);
  reply(peer, frame.header.code, status);
}

bool Server::handedTo(Peer& client, PeerId host) {
  for (PeerId known : client.hostsHandedTo) {
    if (known == host) return true;
  }
  return false;
}

status_t Server::handOver(Peer& client, Peer& host, UniqueFd* clientEnd) {
  // A connection is a descriptor in flight to the client until it reads it, charged to us by the
  // kernel: a client gets a new one only once it has read every answer it was sent (measured as
  // its request came in).
  if (client.unreadBytes > 0 || !client.queue.empty()) {
    peerLog_.line(client.who.uid, "pid %d asked for a connection before reading its answers",
                  static_cast<int>(client.who.pid));
    return kNoResources;
  }
  // Handovers waiting for one host are bounded in all, and one user of clients may hold only a
  // quarter of them, so that no crowd keeps root (or anyone else) from a busy host; root and our
  // own user have a reserve past the bound. All the hosts of one user together hold at most an
  // eighth of our descriptors in handovers.
  const size_t bound = limits_.maxQueuedHandovers;
  const size_t share = bound / 4 > 0 ? bound / 4 : 1;
  const size_t ofClientUser = host.handoversByClientUser[client.who.uid];
  const bool full = client.privileged ? host.queuedHandovers >= bound + share
                                      : host.queuedHandovers >= bound || ofClientUser >= share;
  if (full ||
      (!host.privileged && handoversPerHostUser_[host.who.uid] >= maxHandoversPerHostUser_)) {
    peerLog_.line(client.who.uid, "host pid %d has %zu connections waiting; refused one for pid %d",
                  static_cast<int>(host.who.pid), host.queuedHandovers,
                  static_cast<int>(client.who.pid));
    return kNoResources;
  }
  UniqueFd hostEnd;
  status_t status = makeSocketPair(&hostEnd, clientEnd);
  if (status != kOk) {
    peerLog_.line(client.who.uid, "cannot make a connection for pid %d: %s",
                  static_cast<int>(client.who.pid), statusName(status));
    return kNoResources;
  }
  Outgoing handover;
  handover.header.kind = wire::FrameKind::kConnection;
  handover.handover = true;
  handover.forUser = client.who.uid;
  handover.connection = std::move(hostEnd);
  status = manager::writeCredentials(handover.payload, client.who);
  if (status != kOk) return status;
  // Remembered first: the client keeps its end whatever becomes of the host.
  if (client.hostsHandedTo.size() >= kHostsRememberedPerClient) {
    std::erase_if(client.hostsHandedTo, [this](PeerId id) { return !peers_.contains(id); });
    if (client.hostsHandedTo.size() >= kHostsRememberedPerClient) client.hostsHandedTo.clear();
  }
  client.hostsHandedTo.push_back(host.id);
  const PeerId hostId = host.id;
  send(host, std::move(handover));
  // The host may have been dropped as unwritable; then its names went with it.
  return peers_.contains(hostId) ? kOk : kNameNotFound;
}

void Server::handleLookup(Peer& peer, const wire::Frame& frame) {
  ParcelReader in(frame.payload);
  String16 name;
  const Registry::Entry* entry = nullptr;
  if (in.readString16(&name) == kOk) entry = registry_.entry(name);
  auto host = entry ? peers_.find(entry->owner) : peers_.end();
  if (host == peers_.end()) return reply(peer, frame.header.code, kNameNotFound);
  Parcel payload;
  status_t status = manager::writeUint64(payload, host->first);
  if (status == kOk) status = payload.writeUint32(entry->handle);
  if (status != kOk) return reply(peer, frame.header.code, status);
  // A client's first lookup of a host's name makes its connection to the host; every later one
  // answers from memory, with no descriptor passed.
  UniqueFd clientEnd;
  const PeerId client = peer.id;
  if (!handedTo(peer, host->first)) {
    status = handOver(peer, *host->second, &clientEnd);
    if (!peers_.contains(client)) return;
    if (status != kOk) return reply(peer, frame.header.code, status);
  }
  reply(peer, frame.header.code, kOk, std::move(payload), std::move(clientEnd));
}

void Server::handleConnect(Peer& peer, const wire::Frame& frame) {
  ParcelReader in(frame.payload);
  manager::HostId id = 0;
  auto host = manager::readUint64(in, &id) == kOk ? peers_.find(id) : peers_.end();
  // Only a peer that holds names is a host: nobody else expects to be handed connections.
  if (host == peers_.end() || host->second->namesHeld == 0) {
    return reply(peer, frame.header.code, kNameNotFound);
  }
  UniqueFd clientEnd;
  const PeerId client = peer.id;
  status_t status = handOver(peer, *host->second, &clientEnd);
  if (!peers_.contains(client)) return;
  reply(peer, frame.header.code, status, Parcel(), std::move(clientEnd));
}

void Server::handleList(Peer& peer, const wire::Frame& frame) {
  ParcelReader in(frame.payload);
  std::optional<String16> after;
  if (in.readOptionalString16(&after) != kOk) {
    return reply(peer, frame.header.code, kBadValue);
  }
  bool more = false;
  const auto names = registry_.page(after, manager::kListPageBytes, &more);
  Parcel payload;
  status_t status = payload.writeInt32(static_cast<int32_t>(names.size()));
  for (const String16* name : names) {
    if (status == kOk) status = payload.writeString16(*name);
  }
  if (status == kOk) status = payload.writeInt32(more ? 1 : 0);
  if (status != kOk) return reply(peer, frame.header.code, status);
  reply(peer, frame.header.code, kOk, std::move(payload));
}

void Server::reply(Peer& peer, uint32_t code, status_t status, Parcel payload,
                   UniqueFd connection) {
  Outgoing frame;
  frame.header.kind = wire::FrameKind::kReply;
  frame.header.code = code;
  frame.header.status = status;
  frame.payload = std::move(payload);
  frame.connection = std::move(connection);
  send(peer, std::move(frame));
}

void Server::countBytes(Peer& peer, size_t* field, ptrdiff_t delta) {
  *field = static_cast<size_t>(static_cast<ptrdiff_t>(*field) + delta);
  size_t& ofUser = queuedBytesPerUser_[peer.who.uid];
  ofUser = static_cast<size_t>(static_cast<ptrdiff_t>(ofUser) + delta);
  if (ofUser == 0) queuedBytesPerUser_.erase(peer.who.uid);
}

void Server::measureUnread(Peer& peer) {
  // Only clients: a host's socket also holds the handovers it has not taken yet, which are bounded
  // apart and must never count against its own answers.
  if (peer.namesHeld > 0) return;
  int pending = 0;
  if (::ioctl(peer.fd.get(), SIOCOUTQ, &pending) != 0 || pending < 0) return;
  countBytes(peer, &peer.unreadBytes,
             static_cast<ptrdiff_t>(pending) - static_cast<ptrdiff_t>(peer.unreadBytes));
}

bool Server::send(Peer& peer, Outgoing frame) {
  if (frame.handover) {
    ++peer.queuedHandovers;
    ++peer.handoversByClientUser[frame.forUser];
    ++handoversPerHostUser_[peer.who.uid];
  } else {
    // Answers are bounded per peer and per user, those queued here and those the peer has not
    // read from its socket alike: a crowd of connections that never read cannot pin the
    // manager's memory, or the kernel's, any more than one can.
    frame.weight = weightOf(frame.payload, frame.connection);
    const size_t held = peer.queuedBytes + peer.unreadBytes + frame.weight;
    if (held > limits_.maxQueuedBytes) {
      peerLog_.line(peer.who.uid, "pid %d exceeded the limit of %zu queued bytes",
                    static_cast<int>(peer.who.pid), limits_.maxQueuedBytes);
      disconnect(peer.id, "does not read its answers");
      return false;
    }
    if (!peer.privileged &&
        queuedBytesPerUser_[peer.who.uid] + frame.weight > limits_.maxQueuedBytesPerUser) {
      peerLog_.line(peer.who.uid, "uid %u exceeded the limit of %zu queued bytes per user",
                    static_cast<unsigned>(peer.who.uid), limits_.maxQueuedBytesPerUser);
      disconnect(peer.id, "does not read its answers");
      return false;
    }
    countBytes(peer, &peer.queuedBytes, static_cast<ptrdiff_t>(frame.weight));
  }
  peer.queue.push_back(std::move(frame));
  return flush(peer);
}

bool Server::flush(Peer& peer) {
  while (peer.writable && !peer.queue.empty()) {
    Outgoing& next = peer.queue.front();
    status_t status = wire::sendFrame(peer.fd.get(), next.header, next.payload,
                                      next.connection.get(), /*nonBlocking=*/true);
    if (status == kWouldBlock) {
      peer.writable = false;
      break;
    }
    if (status != kOk && status != kDeadObject && next.connection.valid()) {
      // The descriptor could not go (the kernel limits how many we may have in flight): that
      // costs this one frame, never the peer. A handover is dropped (its client sees the close);
      // an answer goes without it, saying so.
      peerLog_.line(peer.who.uid, "cannot pass a connection to pid %d: %s",
                    static_cast<int>(peer.who.pid), statusName(status));
      next.connection.reset();
      if (!next.handover) {
        next.header.status = kNoResources;
        next.payload.clear();
        continue;
      }
      status = kOk;
    } else if (status != kOk) {
      disconnect(peer.id, status == kDeadObject ? nullptr : "cannot be written to");
      return false;
    }
    if (next.handover) {
      --peer.queuedHandovers;
      if (--peer.handoversByClientUser[next.forUser] == 0) {
        peer.handoversByClientUser.erase(next.forUser);
      }
      if (--handoversPerHostUser_[peer.who.uid] == 0) handoversPerHostUser_.erase(peer.who.uid);
    } else {
      // Sent, not yet read: it moves from our queue to the peer's socket.
      countBytes(peer, &peer.queuedBytes, -static_cast<ptrdiff_t>(next.weight));
      if (peer.namesHeld == 0) {
        countBytes(peer, &peer.unreadBytes, static_cast<ptrdiff_t>(next.weight));
      }
    }
    peer.queue.pop_front();
  }
  updateInterest(peer);
  return true;
}

void Server::updateInterest(Peer& peer) {
  // Only a change costs a system call: most sends leave the interest as it was.
  if (peer.watchingOut == !peer.writable) return;
  peer.watchingOut = !peer.writable;
  epoll_event event{};
  event.events = EPOLLIN | (peer.writable ? 0u : static_cast<uint32_t>(EPOLLOUT));
  event.data.u64 = peer.id;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, peer.fd.get(), &event);
}

void Server::disconnect(PeerId id, const char* reason) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  Peer& peer = *it->second;
  const uid_t uid = peer.who.uid;
  if (reason) peerLog_.line(uid, "pid %d %s; disconnected", static_cast<int>(peer.who.pid), reason);
  const size_t dropped = registry_.dropOwner(id);
  // Names moved to this peer from another connection were counted when first registered.
  if (auto names = namesPerUser_.find(uid); names != namesPerUser_.end()) {
    names->second -= dropped < names->second ? dropped : names->second;
    if (names->second == 0) namesPerUser_.erase(names);
  }
  if (--peersPerUser_[uid] == 0) peersPerUser_.erase(uid);
  countBytes(peer, &peer.queuedBytes, -static_cast<ptrdiff_t>(peer.queuedBytes));
  countBytes(peer, &peer.unreadBytes, -static_cast<ptrdiff_t>(peer.unreadBytes));
  if (peer.queuedHandovers > 0) {
    size_t& ofHostUser = handoversPerHostUser_[uid];
    ofHostUser -= peer.queuedHandovers < ofHostUser ? peer.queuedHandovers : ofHostUser;
    if (ofHostUser == 0) handoversPerHostUser_.erase(uid);
  }
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, peer.fd.get(), nullptr);
  peers_.erase(it);
}

}  // namespace ovix::servicemanager
