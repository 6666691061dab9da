// HostClients' calls to its clients' objects, and the releases of the objects they hand it.
#include "host/host_clients.h"

namespace ovix {

bool HostClients::roomForObjects(const ClientConnection& client) const {
  return ledger_.fits(client.who_.uid, Slot::kObjects, kMaxObjectsPerParcel);
}

void HostClients::recount(ClientConnection& client) {
  if (client.dropped_) return;  // charged nothing any more, whatever it still holds
  const ObjectTable& objects = client.objects();
  const size_t count = objects.exportedCount() + objects.importedCount();
  if (client.objectsCharge_.empty()) {
    if (count > 0) {
      ledger_.chargeAnyway(&client.objectsCharge_, client.who_.uid, Slot::kObjects, count);
    }
  } else {
    client.objectsCharge_.resizeAnyway(count);
  }
}

status_t HostClients::beforeCall(ClientConnection& client, uint32_t flags) {
  if (client.dropped_ || client.cutOff_) return kDeadObject;
  if (sendReleases(client) != kOk) return kDeadObject;
  const bool oneWay = flags & kFlagOneWay;
  if (!oneWay && !WaitStack::mine(ledger_.self()).roomFor(client.who_.uid)) {
    return kLimitExceeded;
  }
  if (oneWay && flow_.queued(client.id()) >= kMaxQueuedCalls) {
    ++droppedCalls_;
    return kLimitExceeded;
  }
  return kOk;
}

status_t HostClients::exchange(ClientConnection& client, Outgoing request, int timeoutMs,
                               wire::Frame* reply, bool* sent) {
  const uint64_t id = client.id();
  if (client.version_ >= wire::kVersion4) {
    if (client.nextCallId_ == 0) client.nextCallId_ = 1;  // 0 answers nothing
    request.header.id = client.nextCallId_++;
    request.header.chain = chain::forCall();
  }
  if (request.header.flags & kFlagOneWay) {
    // Within the user's quota of what it leaves untaken, as events are: past it, dropped.
    const status_t status = flow_.send(id, std::move(request), /*onlyWithinQuota=*/true);
    *sent = status == kOk;
    if (status == kLimitExceeded) ++droppedCalls_;
    if (status != kOk && status != kLimitExceeded) {
      cutOff(client);
      return kDeadObject;
    }
    return status;
  }
  std::unique_lock<std::mutex>& locked = *held();
  WaitStack& stack = WaitStack::mine(ledger_.self());
  Waiter& waiter = Waiter::mine();
  Wait wait;
  wait.id = request.header.id;
  wait.waiter = &waiter;
  wait.handle = request.header.handle;
  wait.code = request.header.code;
  wait.user = client.who_.uid;
  wait.caller = chain::caller();
  wait.end = Deadline::in(timeoutMs > 0 ? timeoutMs : kDefaultClientCallMs);
  if (client.version_ >= wire::kVersion4) request.header.status = wire::deadlineWord(wait.end);
  const uint64_t token = request.header.chain;
  client.waits_.push_back(&wait);
  stack.push(&wait);
  flow_.awaitReply(id, +1);
  {
    // Calls of its chain that come back meanwhile, the client's call backs among them, are served
    // on this thread, from before the call goes out. A wait made by one of them is on top of this
    // one, which cannot return before it: so it ends by this one's limit, and soon once this one
    // has its reply.
    Waiter::Waiting waiting(token);
    *sent = true;
    if (flow_.send(id, std::move(request)) != kOk) cutOff(client);
    for (;;) {
      const Deadline end = stack.endOfLatest();
      if (wait.done || client.dropped_ || client.cutOff_ || end.passed()) break;
      std::deque<std::function<void()>> given = waiter.given();
      if (!given.empty()) {
        locked.unlock();
        for (auto& call : given) call();
        locked.lock();
        continue;
      }
      help_(end, waiter);
    }
    waiting.close();
    stack.pop();
    std::erase(client.waits_, &wait);
    flow_.awaitReply(id, -1);
    // Given just as it ended: served before it returns, and before it takes back what it let go.
    if (std::deque<std::function<void()>> late = waiter.given(); !late.empty()) {
      locked.unlock();
      for (auto& call : late) call();
      locked.lock();
    }
  }
  if (!wait.done) {
    const bool gone = client.dropped_ || client.cutOff_;
    if (gone) return kDeadObject;
    // Its reply may still come: in version 4 it is told from the next by its id, and dropped;
    // in version 3 it could never be, and the client goes.
    if (client.version_ >= wire::kVersion4) {
      client.givenUp_.add(wait.id);
    } else {
      cutOff(client);
    }
    return kTimedOut;
  }
  *reply = std::move(wait.reply);
  return kOk;
}

status_t HostClients::sendReleases(ClientConnection& client) {
  for (Outgoing& release : client.releaseFrames()) {
    if (flow_.send(client.id(), std::move(release)) != kOk) {
      cutOff(client);
      return kDeadObject;
    }
  }
  recount(client);
  return kOk;
}

void HostClients::setUntidy(ClientConnection& client) {
  if (client.untidy_.exchange(true)) return;
  bool first;
  {
    std::lock_guard lock(untidyMutex_);
    first = untidy_.empty();
    try {
      untidy_.push_back(std::static_pointer_cast<ClientConnection>(client.shared_from_this()));
    } catch (const std::bad_alloc&) {
      client.untidy_ = false;  // sent before the connection's next call, or let go with it
      return;
    }
  }
  if (first && onUntidy_) onUntidy_();
}

bool HostClients::untidy() {
  std::lock_guard lock(untidyMutex_);
  return !untidy_.empty();
}

size_t HostClients::tidyObjects() {
  std::vector<std::weak_ptr<ClientConnection>> connections;
  {
    std::lock_guard lock(untidyMutex_);
    connections.swap(untidy_);
  }
  size_t visited = 0;
  for (const auto& weak : connections) {
    const std::shared_ptr<ClientConnection> client = weak.lock();
    if (!client) continue;
    client->untidy_ = false;
    if (client->dropped_ || client->cutOff_) continue;
    ++visited;
    discard(sendReleases(*client), "a client that cannot take its releases is cut off");
  }
  return visited;
}

}  // namespace ovix
