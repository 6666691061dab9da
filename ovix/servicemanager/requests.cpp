#include "requests.h"

#include <algorithm>

#include <unistd.h>

#include "wire/manager_protocol.h"
#include "wire/socket.h"

namespace ovix::servicemanager {
namespace {

// The version a connection between `a` and `b` speaks: the higher both speak.
uint8_t connectionVersion(const Peer& a, const Peer& b) {
  return std::max(wire::kVersion3, std::min(a.version, b.version));
}

// The hosts a client is remembered to have a connection to. Past this, forgotten ones cost at most
// a connection made again.
constexpr size_t kHostsRememberedPerClient = 256;

}  // namespace

bool Requests::mayRegister(uid_t uid) const {
  return ledger_.isPrivileged(uid) || policy_.allowedUids.contains(uid);
}

Answer Requests::handle(Peer& peer, const wire::Frame& request) {
  Answer answer;
  answer.reply.header.kind = wire::FrameKind::kReply;
  answer.reply.header.code = request.header.code;
  switch (request.header.code) {
    case manager::kRegisterService:
      answer.reply.header.status = registerName(peer, request, &answer);
      break;
    case manager::kOwnerOf:
      ownerOf(request, &answer);
      break;
    case manager::kWatch:
      answer.reply.header.status = watch(peer);
      break;
    case manager::kLookupService:
      lookUp(peer, request, &answer);
      break;
    case manager::kListServices:
    case manager::kListOwners:
      list(request, &answer, request.header.code == manager::kListOwners);
      break;
    case manager::kConnectHost:
      connect(peer, request, &answer);
      break;
    default:
      answer.reply.header.status = kUnknownTransaction;
  }
  return answer;
}

status_t Requests::registerName(Peer& peer, const wire::Frame& request, Answer* answer) {
  ParcelReader in(request.payload);
  String16 name;
  uint32_t handle = 0;
  status_t status = in.readString16(&name);
  if (status == kOk) status = in.readUint32(&handle);
  if (status != kOk || !isValidServiceName(name)) return kBadValue;
  const unsigned uid = static_cast<unsigned>(peer.who.uid);
  const int pid = static_cast<int>(peer.who.pid);
  if (!peer.mayRegister) {
    log_.line(peer.who.uid, "uid %u (pid %d) may not register names; refused %s", uid, pid,
              name.toUtf8().c_str());
    return kPermissionDenied;
  }
  const Registry::Entry* held = registry_.entry(name);
  if (held && held->owner == peer.id) return registry_.add(name, peer.id, handle);  // again
  if (peer.namesHeld >= limits_.namesPerConnection) {
    log_.line(peer.who.uid, "pid %d reached the limit of %zu names per connection", pid,
              limits_.namesPerConnection);
    return kLimitExceeded;
  }
  Peer* holder = held ? peers_.find(held->owner) : nullptr;
  // A live host's name: only its own user may move it to another connection, and then the old
  // connection gives its charge back first, so that the user's count stays as it was. Root and
  // the manager's own user may also take one from any other user: hosts register again after a
  // restart, and an allowed user who asked first must not keep the platform's names from it.
  const bool takenBack = holder && ledger_.isPrivileged(peer.who.uid) &&
                         !ledger_.isPrivileged(holder->who.uid);
  if (holder && holder->who.uid != peer.who.uid && !takenBack) return kAlreadyExists;
  if (takenBack) {
    log_.line(peer.who.uid, "uid %u (pid %d) takes %s back from uid %u", uid, pid,
              name.toUtf8().c_str(), static_cast<unsigned>(holder->who.uid));
  }
  if (holder) holder->names.resizeAnyway(--holder->namesHeld);
  const status_t charged = peer.names.empty()
                               ? ledger_.charge(&peer.names, peer.who.uid, Slot::kNames, 1)
                               : peer.names.resize(peer.namesHeld + 1);
  if (charged != kOk) {  // a new name: a moved one has the room its old connection gave back
    log_.line(peer.who.uid, "uid %u reached the limit of %zu names", uid,
              ledger_.limit(Slot::kNames).most);
    return kLimitExceeded;
  }
  if (holder) {
    registry_.transfer(name, peer.id, handle);
    answer->events.push_back({manager::kRemoved, name, holder->id, holder->who});
  } else if ((status = registry_.add(name, peer.id, handle)) != kOk) {
    peer.names.resizeAnyway(peer.namesHeld);
    if (status == kLimitExceeded) {
      log_.line(peer.who.uid, "the limit of %zu names is reached; refused %s", limits_.names,
                name.toUtf8().c_str());
    }
    return status;
  }
  ++peer.namesHeld;
  peer.role = Role::kHost;
  answer->events.push_back({manager::kRegistered, name, peer.id, peer.who});
  return kOk;
}

void Requests::ownerOf(const wire::Frame& request, Answer* answer) {
  ParcelReader in(request.payload);
  String16 name;
  const Registry::Entry* entry = in.readString16(&name) == kOk ? registry_.entry(name) : nullptr;
  Peer* host = entry ? peers_.find(entry->owner) : nullptr;
  Outgoing& reply = answer->reply;
  reply.header.status = host ? kOk : kNameNotFound;
  if (!host) return;
  const status_t status = manager::writeOwner(reply.payload, host->id, host->who);
  if (status != kOk) {
    reply.payload.clear();
    reply.header.status = status;
  }
}

status_t Requests::watch(Peer& peer) {
  if (peer.role == Role::kHost) return kInvalidOperation;  // a host's connection has its own work
  peer.role = Role::kWatcher;
  return kOk;
}

status_t Requests::handOver(Peer& client, Peer& host, Answer* answer) {
  if (peers_.drained(host.id)) Handovers::taken(host);
  std::string why;
  status_t status = handovers_.reserve(client, host, &why);
  if (status != kOk) {
    log_.line(client.who.uid, "%s", why.c_str());
    return status;
  }
  UniqueFd hostEnd, clientEnd;
  status = makeSocketPair(&hostEnd, &clientEnd);
  if (status == kOk) status = manager::writeCredentials(answer->handover.payload, client.who);
  // The connection speaks the higher version both its ends speak; a host of version 4 is told it
  // (one of version 3 knows no other).
  const uint8_t version = connectionVersion(client, host);
  if (status == kOk && host.version >= wire::kVersion4) {
    status = answer->handover.payload.writeUint32(version);
  }
  if (status != kOk) {
    host.handovers.pop_back();
    log_.line(client.who.uid, "cannot make a connection for pid %d: %s",
              static_cast<int>(client.who.pid), statusName(status));
    return kNoResources;
  }
  // Neither side may hand the other a descriptor: only the manager passes them.
  refuseDescriptors(hostEnd.get());
  refuseDescriptors(clientEnd.get());
  answer->host = host.id;
  answer->handover.header.kind = wire::FrameKind::kConnection;
  answer->handover.connection = OwnedSocket(std::move(hostEnd));
  answer->handover.answer = false;
  answer->reply.connection = OwnedSocket(std::move(clientEnd));
  // Remembered: later lookups of this host's names by this client need no new connection.
  if (client.hostsHandedTo.size() >= kHostsRememberedPerClient) {
    std::erase_if(client.hostsHandedTo, [this](PeerId id) { return !peers_.find(id); });
    if (client.hostsHandedTo.size() >= kHostsRememberedPerClient) client.hostsHandedTo.clear();
  }
  client.hostsHandedTo.push_back(host.id);
  return kOk;
}

void Requests::lookUp(Peer& peer, const wire::Frame& request, Answer* answer) {
  ParcelReader in(request.payload);
  String16 name;
  const Registry::Entry* entry = nullptr;
  if (in.readString16(&name) == kOk) entry = registry_.entry(name);
  Peer* host = entry ? peers_.find(entry->owner) : nullptr;
  Outgoing& reply = answer->reply;
  if (!host || host->cutOff) {
    reply.header.status = kNameNotFound;
    return;
  }
  Parcel payload;
  status_t status = manager::writeUint64(payload, host->id);
  if (status == kOk) status = payload.writeUint32(entry->handle);
  // A client's first lookup of a host's name makes its connection to the host; every later one
  // answers from memory, with no descriptor passed.
  const bool known = std::find(peer.hostsHandedTo.begin(), peer.hostsHandedTo.end(), host->id) !=
                     peer.hostsHandedTo.end();
  if (status == kOk && !known) status = handOver(peer, *host, answer);
  // A client of version 4 is told the version of the connection it is handed.
  if (status == kOk && !known && peer.version >= wire::kVersion4) {
    status = payload.writeUint32(connectionVersion(peer, *host));
  }
  reply.header.status = status;
  if (status == kOk) {
    reply.payload = std::move(payload);
  } else {
    reply.connection.reset();
  }
}

void Requests::connect(Peer& peer, const wire::Frame& request, Answer* answer) {
  ParcelReader in(request.payload);
  manager::HostId id = 0;
  Peer* host = manager::readUint64(in, &id) == kOk ? peers_.find(id) : nullptr;
  // Only a host is handed connections: nobody else expects them.
  if (!host || host->role != Role::kHost || host->cutOff) {
    answer->reply.header.status = kNameNotFound;
    return;
  }
  status_t status = handOver(peer, *host, answer);
  if (status == kOk && peer.version >= wire::kVersion4) {
    status = answer->reply.payload.writeUint32(connectionVersion(peer, *host));
  }
  answer->reply.header.status = status;
  if (status != kOk) answer->reply.connection.reset();
}

void Requests::list(const wire::Frame& request, Answer* answer, bool withOwners) {
  Outgoing& reply = answer->reply;
  ParcelReader in(request.payload);
  std::optional<String16> after;
  manager::HostId host = 0;
  status_t status = in.readOptionalString16(&after);
  if (status == kOk && withOwners) status = manager::readUint64(in, &host);
  if (status != kOk) {
    reply.header.status = kBadValue;
    return;
  }
  // With a host's id, only the names that host holds.
  const Peer* only = host != 0 ? peers_.find(host) : nullptr;
  if (host != 0 && (!only || only->role != Role::kHost)) {
    reply.header.status = kNameNotFound;
    return;
  }
  bool more = false;
  const size_t extra = withOwners ? manager::kOwnerBytes : 0;
  const auto names = only ? registry_.pageOf(host, after, manager::kListPageBytes, &more, extra)
                          : registry_.page(after, manager::kListPageBytes, &more, extra);
  Parcel& payload = reply.payload;
  status = payload.writeInt32(static_cast<int32_t>(names.size()));
  for (const String16* name : names) {
    if (status == kOk) status = payload.writeString16(*name);
    if (status != kOk || !withOwners) continue;
    const PeerId owner = registry_.entry(*name)->owner;
    const Peer* holder = peers_.find(owner);
    status = manager::writeOwner(payload, owner, holder ? holder->who : Credentials{});
  }
  if (status == kOk) status = payload.writeInt32(more ? 1 : 0);
  if (status != kOk) payload.clear();
  reply.header.status = status;
}

}  // namespace ovix::servicemanager
