/*
 * Tracks the call a thread serves. A context handed to the thread through detail::Incoming is
 * taken by LocalBinder::sendTransaction and made current while onTransaction runs. A binder called
 * directly gets a LocalCall as its source instead, so a call kept there can be answered from any
 * thread and is waited for before sendTransaction returns. A KeptCall answers its origin once:
 * answer hands the origin off, and one dropped unanswered answers kCallDropped.
 */
#include <condition_variable>
#include <mutex>

#include <ovix/call.h>

#include "base/call_scope.h"

namespace ovix {
namespace {

// tIncoming holds a context handed to this thread but not yet taken; tCurrent holds the one whose
// call runs now.
thread_local CallContext* tIncoming = nullptr;
thread_local CallContext* tCurrent = nullptr;

// The context of this thread's call, while LocalBinder runs it.
class Current {
 public:
  // Scopes nest: the outer context is restored when this goes, so a binder called from within
  // another's onTransaction leaves the outer call current afterwards.
  explicit Current(CallContext* context) : outer_(tCurrent) { tCurrent = context; }
  ~Current() { tCurrent = outer_; }
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;

 private:
  CallContext* outer_;
};

// A call of a binder of this process made directly: kept, it is answered to the thread that
// waits in sendTransaction.
class LocalCall : public detail::CallSource,
                  public detail::KeptOrigin,
                  public std::enable_shared_from_this<LocalCall> {
 public:
  std::shared_ptr<detail::KeptOrigin> keep() override { return shared_from_this(); }
  bool callerGone() const override { return false; }

  status_t answer(status_t status, Parcel reply) override {
    std::lock_guard lock(mutex_);
    status_ = status;
    reply_ = std::move(reply);
    answered_ = true;
    answeredCv_.notify_all();
    return kOk;
  }

  // Waits for the answer of the kept call.
  status_t await(Parcel* reply) {
    std::unique_lock lock(mutex_);
    answeredCv_.wait(lock, [&] { return answered_; });
    *reply = std::move(reply_);
    return status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable answeredCv_;
  bool answered_ = false;
  status_t status_ = kOk;
  Parcel reply_;
};

}  // namespace

namespace detail {

Incoming::Incoming(CallContext& context) {
  tIncoming = &context;
}

Incoming::~Incoming() {
  tIncoming = nullptr;
}

CallContext* Incoming::take() {
  return std::exchange(tIncoming, nullptr);
}

}  // namespace detail

CallContext& CallContext::current() {
  thread_local CallContext none(nullptr, std::nullopt, Deadline(), false);
  return tCurrent ? *tCurrent : none;
}

bool CallContext::cancelled() const {
  return deadline_.passed() || (source_ && source_->callerGone());
}

KeptCall CallContext::keep() {
  // A call is kept at most once, never when it is one-way and never without a source; the source
  // may also refuse by returning null.
  if (kept_ || oneWay_ || !source_) return KeptCall();
  std::shared_ptr<detail::KeptOrigin> origin = source_->keep();
  if (!origin) return KeptCall();
  kept_ = true;
  return KeptCall(std::move(origin), caller_, deadline_);
}

KeptCall& KeptCall::operator=(KeptCall&& other) noexcept {
  if (this != &other) {
    // The old origin moves into a temporary whose destructor, at the end of this block, answers it
    // kCallDropped.
    KeptCall dropped(std::move(*this));
    origin_ = std::move(other.origin_);
    caller_ = other.caller_;
    deadline_ = other.deadline_;
  }
  return *this;
}

KeptCall::~KeptCall() {
  if (origin_) discard(origin_->answer(kCallDropped, Parcel()), "nobody to tell: it was dropped");
}

status_t KeptCall::answer(status_t status, Parcel reply) {
  if (!origin_) return kInvalidOperation;
  // Moved out first, so a second answer gets kInvalidOperation and the destructor does not answer
  // again.
  const std::shared_ptr<detail::KeptOrigin> origin = std::move(origin_);
  return origin->answer(status, std::move(reply));
}

bool KeptCall::cancelled() const {
  return deadline_.passed() || (origin_ && origin_->callerGone());
}

status_t LocalBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
  // Taken before anything else, so the handed context serves this call only and not a binder this
  // one calls in turn.
  CallContext* const incoming = detail::Incoming::take();
  Parcel discarded;
  Parcel* out = reply ? reply : &discarded;
  if (code == kInterfaceQueryCode) return onInterfaceQuery(out);
  if (code == kDescriptionQueryCode) return onDescriptionQuery(out);
  if (incoming) {
    const Current current(incoming);
    return onTransaction(code, data, out, flags);
  }
  // Called directly: kept, the call is waited for here, as any call of this process would be.
  auto local = std::make_shared<LocalCall>();
  CallContext context(local.get(), std::nullopt, Deadline(), (flags & kFlagOneWay) != 0);
  status_t status;
  {
    const Current current(&context);
    status = onTransaction(code, data, out, flags);
  }
  // When kept, the handler's own status is ignored, and the kept call's status and reply, written
  // into out, are returned.
  return context.kept() ? local->await(out) : status;
}

status_t LocalBinder::onTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) {
  return kUnknownTransaction;
}

status_t LocalBinder::onDescriptionQuery(Parcel*) {
  return kUnknownTransaction;
}

status_t LocalBinder::onInterfaceQuery(Parcel* reply) {
  return reply->writeString16(interfaceName_);
}

}  // namespace ovix
