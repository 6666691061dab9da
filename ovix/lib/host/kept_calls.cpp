// Calls a host's service keeps to answer later (call.h): each charged to its caller's user until
// it is answered, and answered on its connection, in any order, by whichever thread answers it.
#include "host/host_clients.h"

#include "base/call_scope.h"

namespace ovix {

class HostClients::Kept : public detail::KeptOrigin {
 public:
  Kept(std::weak_ptr<HostClients> clients, std::shared_ptr<ClientConnection> client,
       const wire::FrameHeader& request, Charge charge)
      : clients_(std::move(clients)),
        client_(std::move(client)),
        request_(request),
        charge_(std::move(charge)) {}

  status_t answer(status_t status, Parcel reply) override {
    const std::shared_ptr<HostClients> clients = clients_.lock();
    if (!clients) return kDeadObject;  // the host has gone, and its charges with it
    return clients->withLock([&](std::unique_lock<std::mutex>&) -> status_t {
      clients->kept_.erase(this);
      charge_.release();
      ClientConnection& client = *client_;
      if (client.dropped_ || client.cutOff_) return kDeadObject;
      clients->answer(client, request_, status, std::move(reply));
      clients->cutOffUnwatched();
      return kOk;
    });
  }
  bool callerGone() const override { return client_->gone_.load(); }

  // The host goes first: what it charged goes with it.
  void orphan() { charge_.release(); }

 private:
  const std::weak_ptr<HostClients> clients_;
  const std::shared_ptr<ClientConnection> client_;
  const wire::FrameHeader request_;
  Charge charge_;  // with the host's lock
};

class HostClients::Served : public detail::CallSource {
 public:
  Served(HostClients& clients, const std::shared_ptr<ClientConnection>& client,
         const wire::FrameHeader& request)
      : clients_(clients), client_(client), request_(request) {}

  std::shared_ptr<detail::KeptOrigin> keep() override {
    using Origin = std::shared_ptr<detail::KeptOrigin>;
    return clients_.withLock([&](std::unique_lock<std::mutex>&) -> Origin {
      if (client_->dropped_ || client_->cutOff_) return nullptr;
      Charge charge;
      if (clients_.ledger_.charge(&charge, client_->who_.uid, Slot::kKeptCalls, 1) != kOk) {
        return nullptr;
      }
      auto kept = std::make_shared<Kept>(clients_.weak_from_this(), client_, request_,
                                         std::move(charge));
      clients_.kept_.insert(kept.get());
      return kept;
    });
  }
  bool callerGone() const override { return client_->gone_.load(); }

 private:
  HostClients& clients_;
  const std::shared_ptr<ClientConnection>& client_;
  const wire::FrameHeader& request_;
};

status_t HostClients::serveCall(Call& call, const Credentials& caller, const Dispatch& dispatch,
                                Parcel* reply, bool* kept) {
  const wire::FrameHeader& header = call.request.header;
  Served served(*this, call.client, header);
  CallContext context(&served, caller,
                      call.client->version_ >= wire::kVersion4 ? wire::deadlineOf(header.status)
                                                               : Deadline(),
                      (header.flags & kFlagOneWay) != 0);
  const auto run = [&](const sp<IBinder>& target, const wire::Frame& request, Parcel* out) {
    if (chain::depth() >= kMaxNestedCalls) return status_t(kLimitExceeded);
    // Calls it makes belong to the chain of the call it serves.
    const chain::Serving serving(request.header.chain, caller.uid);
    const detail::Incoming incoming(context);
    return dispatch(target, request, caller, out);
  };
  const status_t status = call.client->serve(call.request, call.target, run, reply);
  *kept = context.kept();
  return status;
}

void HostClients::orphanKept() {
  for (Kept* kept : kept_) kept->orphan();
  kept_.clear();
}

}  // namespace ovix
