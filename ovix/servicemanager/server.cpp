#include "server.h"

#include <cstdarg>
#include <cstdio>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "manager_protocol.h"
#include "socket.h"

namespace ovix::servicemanager {
namespace {

constexpr PeerId kListenerId = 1;
constexpr PeerId kSignalId = 2;
// A queued descriptor weighs this much against the queue's bound, so that a peer cannot hoard
// descriptors in tiny frames.
constexpr size_t kDescriptorWeight = 4096;
// Frames taken from one peer before the loop turns to the others. One: a client waits for each
// answer, so a second read would nearly always find nothing and cost a system call for it, and
// level-triggered epoll reports a peer again while it has more.
constexpr int kFramesPerTurn = 1;

bool addWatch(int epoll, int fd, PeerId id, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

Server::Server(UniqueFd listener, int signalFd, Limits limits, Policy policy)
    : listener_(std::move(listener)),
      signalFd_(signalFd),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      reserveFd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      limits_(limits),
      policy_(std::move(policy)),
      registry_(limits.maxNames) {
  addWatch(epoll_.get(), listener_.get(), kListenerId, EPOLLIN);
  if (signalFd_ >= 0) addWatch(epoll_.get(), signalFd_, kSignalId, EPOLLIN);
}

Server::~Server() = default;

status_t Server::run() {
  status_t status;
  do {
    status = poll(-1);
  } while (status == kOk);
  return status == kDeadObject ? kOk : status;
}

status_t Server::poll(int timeoutMs) {
  if (!epoll_.valid()) return kNoResources;
  epoll_event events[64];
  int count = retryOnEintr([&] { return ::epoll_wait(epoll_.get(), events, 64, timeoutMs); });
  if (count < 0) return statusFromErrno(errno);
  for (int i = 0; i < count; ++i) {
    const PeerId id = events[i].data.u64;
    if (id == kSignalId) return kDeadObject;
    if (id == kListenerId) {
      acceptPeers();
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
  return kOk;
}

bool Server::mayRegister(uid_t uid) const {
  return uid == 0 || uid == ::geteuid() || policy_.allowedUids.contains(uid);
}

void Server::acceptPeers() {
  for (;;) {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: free the reserve to take the connection off the backlog and close
        // it at once, so the listener does not spin; the peer sees the close.
        logLine("out of descriptors; refusing a connection");
        reserveFd_.reset();
        UniqueFd refused(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        refused.reset();
        reserveFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        return;
      }
      return;  // EAGAIN, or a connection that went before it was taken
    }
    // The kernel's word on who connected: credentials cannot be claimed, only read.
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;
    if (peers_.size() >= limits_.maxPeers) {
      logLine("connection limit (%zu) reached; refusing pid %d", limits_.maxPeers,
              static_cast<int>(credentials.pid));
      continue;
    }
    size_t& ofUser = peersPerUser_[credentials.uid];
    if (ofUser >= limits_.maxPeersPerUser) {
      logLine("uid %u reached the limit of %zu connections; refusing pid %d",
              static_cast<unsigned>(credentials.uid), limits_.maxPeersPerUser,
              static_cast<int>(credentials.pid));
      continue;
    }
    auto peer = std::make_unique<Peer>();
    peer->id = nextId_++;
    peer->uid = credentials.uid;
    peer->pid = credentials.pid;
    peer->mayRegister = mayRegister(credentials.uid);
    if (!addWatch(epoll_.get(), fd.get(), peer->id, EPOLLIN)) continue;
    ++ofUser;
    peer->fd = std::move(fd);
    peers_.emplace(peer->id, std::move(peer));
  }
}

void Server::readFrom(Peer& peer) {
  const PeerId id = peer.id;
  for (int turn = 0; turn < kFramesPerTurn; ++turn) {
    wire::Frame frame;
    status_t status = wire::receiveFrame(peer.fd.get(), &frame, /*nonBlocking=*/true);
    if (status == kWouldBlock) return;
    if (status == kDeadObject) {
      disconnect(id, nullptr);
      return;
    }
    if (status != kOk) {
      disconnect(id, status == kTooLarge ? "sent an oversized frame" : "sent a malformed frame");
      return;
    }
    if (frame.header.kind != wire::FrameKind::kTransaction) {
      disconnect(id, "sent a frame that is not a request");
      return;
    }
    handleRequest(peer, frame);
    if (!peers_.contains(id)) return;
  }
}

void Server::handleRequest(Peer& peer, const wire::Frame& frame) {
  switch (frame.header.code) {
    case manager::kRegisterService:
      return handleRegister(peer, frame);
    case manager::kLookupService:
      return handleLookup(peer, frame);
    case manager::kListServices:
      return handleList(peer, frame);
    default:
      return reply(peer, frame.header.code, kUnknownTransaction);
  }
}

void Server::handleRegister(Peer& peer, const wire::Frame& frame) {
  String16 name;
  status_t status = frame.payload.readString16(&name);
  const std::optional<PeerId> holder = status == kOk ? registry_.find(name) : std::nullopt;
  auto holderPeer = holder ? peers_.find(*holder) : peers_.end();
  if (status != kOk) {
    status = kBadValue;
  } else if (!peer.mayRegister) {
    logLine("uid %u (pid %d) may not register names; refused %s", static_cast<unsigned>(peer.uid),
            static_cast<int>(peer.pid), name.toUtf8().c_str());
    status = kPermissionDenied;
  } else if (holder == peer.id) {
    status = kOk;
  } else if (peer.namesHeld >= limits_.maxNamesPerPeer) {
    logLine("pid %d reached the limit of %zu names per connection", static_cast<int>(peer.pid),
            limits_.maxNamesPerPeer);
    status = kLimitExceeded;
  } else if (holderPeer != peers_.end()) {
    // A live host's name: only its own user may move it to another connection.
    if (holderPeer->second->uid != peer.uid) {
      status = kAlreadyExists;
    } else {
      registry_.transfer(name, peer.id);
      --holderPeer->second->namesHeld;
      ++peer.namesHeld;
      status = kOk;
    }
  } else {
    status = registry_.add(name, peer.id);
    if (status == kOk) {
      ++peer.namesHeld;
    } else if (status == kLimitExceeded) {
      logLine("the limit of %zu names is reached; refused %s", limits_.maxNames,
              name.toUtf8().c_str());
    }
  }
  reply(peer, frame.header.code, status);
}

void Server::handleLookup(Peer& peer, const wire::Frame& frame) {
  String16 name;
  std::optional<PeerId> owner;
  if (frame.payload.readString16(&name) == kOk) owner = registry_.find(name);
  auto host = owner ? peers_.find(*owner) : peers_.end();
  if (host == peers_.end()) return reply(peer, frame.header.code, kNameNotFound);

  // A fresh connection: one end to the host, the other to the client. After this the manager is
  // out of the path.
  UniqueFd hostEnd, clientEnd;
  status_t status = makeSocketPair(&hostEnd, &clientEnd);
  if (status != kOk) {
    logLine("cannot make a connection for a lookup: %s", statusName(status));
    return reply(peer, frame.header.code, status);
  }
  Outgoing handover;
  handover.header.kind = wire::FrameKind::kConnection;
  handover.payload.writeString16(name);
  handover.connection = std::move(hostEnd);
  const PeerId client = peer.id;
  if (!send(*host->second, std::move(handover))) {
    // The host was dropped for not reading; its names went with it.
    auto it = peers_.find(client);
    if (it != peers_.end()) reply(*it->second, frame.header.code, kNameNotFound);
    return;
  }
  reply(peer, frame.header.code, kOk, Parcel(), std::move(clientEnd));
}

void Server::handleList(Peer& peer, const wire::Frame& frame) {
  std::optional<String16> after;
  if (frame.payload.readOptionalString16(&after) != kOk) {
    return reply(peer, frame.header.code, kBadValue);
  }
  bool more = false;
  const auto names = registry_.page(after, manager::kListPageBytes, &more);
  Parcel payload;
  payload.writeInt32(static_cast<int32_t>(names.size()));
  for (const String16* name : names) payload.writeString16(*name);
  payload.writeInt32(more ? 1 : 0);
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

bool Server::send(Peer& peer, Outgoing frame) {
  const size_t weight = wire::kHeaderSize + frame.payload.dataSize() +
                        (frame.connection.valid() ? kDescriptorWeight : 0);
  if (peer.queuedBytes + weight > limits_.maxQueuedBytes) {
    // The limit's line names it, like every other limit's.
    logLine("pid %d exceeded the limit of %zu queued bytes", static_cast<int>(peer.pid),
            limits_.maxQueuedBytes);
    disconnect(peer.id, "does not read its answers");
    return false;
  }
  peer.queuedBytes += weight;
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
    if (status != kOk) {
      disconnect(peer.id, status == kDeadObject ? nullptr : "cannot be written to");
      return false;
    }
    peer.queuedBytes -= wire::kHeaderSize + next.payload.dataSize() +
                        (next.connection.valid() ? kDescriptorWeight : 0);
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
  if (reason) {
    logLine("pid %d %s; disconnected", static_cast<int>(peer.pid), reason);
  }
  registry_.dropOwner(id);
  if (--peersPerUser_[peer.uid] == 0) peersPerUser_.erase(peer.uid);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, peer.fd.get(), nullptr);
  peers_.erase(it);
}

}  // namespace ovix::servicemanager
