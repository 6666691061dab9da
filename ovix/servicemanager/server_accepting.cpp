// The part of Server that faces its listening socket: taking connections off the backlog, even
// when out of descriptors, and letting them in or refusing them, as admission says.
#include "server.h"

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "wire/descriptor_reaper.h"
#include "wire/descriptors.h"
#include "wire/socket.h"

namespace ovix::servicemanager {
namespace {

// How long accepting pauses when the system is out of memory or descriptors and no reserve is left
// to refuse a connection with.
constexpr long kAcceptPauseMs = 100;
// Connections taken off the backlog in one turn of the loop.
constexpr int kAcceptsPerTurn = 16;

}  // namespace

void Server::pauseAccepting() {
  // Still watched, the listener would report the same connection again at once, for ever.
  if (!poller_.modify(listener_.get(), kListenerId, 0)) {
    broken(std::string("cannot pause accepting: ") + std::strerror(errno));
    return;
  }
  const itimerspec once{{0, 0}, {0, kAcceptPauseMs * 1000000L}};
  ::timerfd_settime(acceptTimer_.get(), 0, &once, nullptr);
  accepting_ = false;
}

void Server::resumeAccepting() {
  uint64_t expirations;
  [[maybe_unused]] ssize_t n = ::read(acceptTimer_.get(), &expirations, sizeof expirations);
  if (!reserveFd_.valid()) reserveFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!poller_.modify(listener_.get(), kListenerId, EPOLLIN)) {
    broken(std::string("cannot resume accepting: ") + std::strerror(errno));
    return;
  }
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
          return acceptWithReserve();
        case ENOMEM:
        case ENOBUFS:
          peerLog_.line(kUnknownUser, "out of memory; not accepting for %ld ms", kAcceptPauseMs);
          return pauseAccepting();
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
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;
    adopt(std::move(fd), {credentials.uid, credentials.gid, credentials.pid});
  }
}

void Server::acceptWithReserve() {
  // Out of descriptors: free the reserve to take a connection off the backlog, tell it so and close
  // it, so that the listener does not spin and the client learns why. (accept reports EMFILE
  // before it looks at the backlog, so there may be nothing to take.)
  if (reserveFd_.valid()) {
    reserveFd_.reset();
    OwnedSocket refused(UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    const bool drained = !refused.valid() && errno == EAGAIN;
    if (refused.valid()) {
      peerLog_.line(kUnknownUser, "out of descriptors; refusing a connection");
      discard(wire::sendFrame(refused.get(), greeting(kNoResources).header, Parcel(), -1, true),
              "the connection closes either way; a peer that cannot take it sees the close");
    }
    refused.reset();
    reserveFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (drained || reserveFd_.valid()) return;
  }
  pauseAccepting();
}

void Server::adopt(UniqueFd connection, const Credentials& who) {
  refuseDescriptors(connection.get());  // accepted ones have it from the listener already
  Charge seat;
  std::string why;
  // Peers' descriptors waiting for a closer have room of their own in the reserve, which the
  // holding back of users who have too many waiting keeps them within (roomForClosesOf).
  const size_t open = peers_.size() - refusing_;
  const size_t closes = roomForClosesOf(who.uid) ? 0 : closesPendingFor(who.uid);
  const status_t admitted = admission_.admit(who, open, closes, &seat, &why);
  if (admitted != kOk) {
    peerLog_.line(who.uid, "%s", why.c_str());
    return refuse(std::move(connection), who, admitted);
  }
  auto peer = std::make_unique<Peer>();
  peer->id = nextId_++;
  peer->who = who;
  peer->privileged = ledger_.isPrivileged(who.uid);
  peer->mayRegister = requests_.mayRegister(who.uid);
  peer->seat = std::move(seat);
  peer->socket = OwnedSocket(std::move(connection));
  if (!flow_.open(peer->id, peer->socket.get(), who.uid)) {
    return refuse(peer->socket.release(), who, kNoResources);
  }
  const PeerId id = peer->id;
  peers_.emplace(id, std::move(peer));
  if (flow_.send(id, greeting(kOk)) != kOk) disconnect(id, nullptr);
}

void Server::refuse(UniqueFd fd, const Credentials& who, status_t status) {
  // Told before it is closed, so that the client reports a refusal rather than an empty registry.
  // The refusal is an answer like any other: it is kept, counted, until it has been read, unless
  // too many wait already, when the connection is closed unanswered.
  auto peer = std::make_unique<Peer>();
  peer->id = nextId_++;
  peer->who = who;
  peer->cutOff = true;
  peer->refused = true;
  peer->socket = OwnedSocket(std::move(fd));
  if (refusing_ >= admission_.limits().privilegedReserve / 2 ||
      ledger_.charge(&peer->seat, who.uid, Slot::kRefusals, 1) != kOk ||
      !flow_.open(peer->id, peer->socket.get(), who.uid)) {
    return;
  }
  const PeerId id = peer->id;
  peers_.emplace(id, std::move(peer));
  ++refusing_;  // counted from now on; erase() gives it back
  if (flow_.send(id, greeting(status)) != kOk || flow_.linger(id)) erase(id);
}

}  // namespace ovix::servicemanager
