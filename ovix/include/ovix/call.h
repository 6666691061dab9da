// The context of a call that a binder of this process serves, calls answered later, and calls
// whose replies are told later.
//
// Inside a binder's onTransaction (so inside every method of a generated stub, which is handed
// it), CallContext::current() is the call being served: who made it, by when its caller wants the
// answer, and whether the caller has given up or gone.
//
// Answered later. A method may keep its call (CallContext::keep) and answer it later, from any
// thread, through the KeptCall it is given; the thread it ran on goes back to serve other calls
// at once, and the call holds no thread while it waits. A kept call dropped without an answer
// answers its caller kCallDropped; an answer after the caller gave up or went is dropped, and
// costs nothing. A host keeps at most kMaxKeptCallsPerUser calls of one user at once (root's and
// the host's own user's are not counted): past that keep() returns an empty KeptCall, and the
// method answers at once.
//
//   status_t add(CallContext& context, int32_t a, int32_t b, int32_t* sum) override {
//     IAdderStub::AddAnswer later(context.keep());
//     if (!later) return kLimitExceeded;
//     worker.post([later = std::move(later), a, b]() mutable { discard(later.answer(a + b), ...); });
//     return kOk;  // not sent: the kept call answers
//   }
//
// Told later. sendTransactionAsync starts a two-way call and returns at once; its completion is
// told once, later, with the call's status and reply. One thread may have many calls in flight
// so: at most kMaxAsyncCalls on one connection at once, the ones past it told kLimitExceeded.
//
// Threads. Completions run on the library's completion threads, never on the thread that started
// the call, the object thread of a client process or a host's pool: a completion may do anything,
// start calls and answer kept calls among them, and a slow one holds one completion thread
// (kCompletionThreads run at once; the next completions wait for one), never the calls to this
// process's objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <ovix/binder.h>
#include <ovix/credentials.h>
#include <ovix/deadline.h>
#include <ovix/export.h>
#include <ovix/parcel.h>
#include <ovix/status.h>

namespace ovix {

// Calls of one user a host keeps unanswered at once.
inline constexpr size_t kMaxKeptCallsPerUser = 256;
// Calls told later in flight at once on one connection.
inline constexpr size_t kMaxAsyncCalls = 256;
// Completion threads that run at once.
inline constexpr size_t kCompletionThreads = 8;

namespace detail {

// Where a kept call's answer goes: the library's, one kind for each end that serves calls.
class KeptOrigin {
 public:
  virtual ~KeptOrigin() = default;
  // Sends the answer (once): kOk, or kDeadObject when the caller has gone and nothing was sent.
  virtual status_t answer(status_t status, Parcel reply) = 0;
  virtual bool callerGone() const = 0;
};

// The end a call came over: how it is kept, and whether its caller has gone.
class CallSource {
 public:
  virtual ~CallSource() = default;
  // Null when the call cannot be kept.
  virtual std::shared_ptr<KeptOrigin> keep() = 0;
  virtual bool callerGone() const = 0;
};

}  // namespace detail

class KeptCall;

class OVIX_EXPORT CallContext {
 public:
  // The call this thread serves; outside one, a context that has no caller and no deadline, is
  // never cancelled and cannot be kept.
  static CallContext& current();

  // Made by the library for each call it serves.
  CallContext(detail::CallSource* source, std::optional<Credentials> caller, Deadline deadline,
              bool oneWay)
      : source_(source), caller_(caller), deadline_(deadline), oneWay_(oneWay) {}
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // Who made the call, as the kernel told the manager; none for a call from this process.
  const std::optional<Credentials>& caller() const { return caller_; }
  // By when the caller wants the answer (it travels with the call); none when it set no limit.
  const Deadline& deadline() const { return deadline_; }
  bool oneWay() const { return oneWay_; }
  // Whether the caller has given up (its deadline passed) or gone (its connection closed): an
  // answer would be dropped, so work done only for it may stop.
  bool cancelled() const;

  // Keeps the call, to be answered later through what is returned: the method's own status and
  // reply are then not sent. Empty when the call cannot be kept: kept already, one-way, served
  // outside a call, or its caller's user has kMaxKeptCallsPerUser calls kept at this host.
  KeptCall keep();
  bool kept() const { return kept_; }

 private:
  detail::CallSource* source_;
  std::optional<Credentials> caller_;
  Deadline deadline_;
  bool oneWay_;
  bool kept_ = false;
};

// A call kept to be answered later. Move-only; answer it once, from any thread.
class OVIX_EXPORT KeptCall {
 public:
  KeptCall() = default;
  KeptCall(KeptCall&&) noexcept = default;
  KeptCall& operator=(KeptCall&& other) noexcept;
  KeptCall(const KeptCall&) = delete;
  KeptCall& operator=(const KeptCall&) = delete;
  // Without an answer, the caller is answered kCallDropped.
  ~KeptCall();

  // Whether it holds a call still to be answered.
  explicit operator bool() const { return origin_ != nullptr; }
  // Answers the call with `status` and, for kOk, `reply`: kOk once the answer is sent (to be
  // dropped there, when the caller has given up meanwhile), kDeadObject when the caller has gone,
  // kInvalidOperation when there is no call to answer (empty, or answered already).
  status_t answer(status_t status, Parcel reply = Parcel());
  bool cancelled() const;
  const std::optional<Credentials>& caller() const { return caller_; }
  const Deadline& deadline() const { return deadline_; }

 private:
  friend class CallContext;
  KeptCall(std::shared_ptr<detail::KeptOrigin> origin, std::optional<Credentials> caller,
           Deadline deadline)
      : origin_(std::move(origin)), caller_(caller), deadline_(deadline) {}

  std::shared_ptr<detail::KeptOrigin> origin_;
  std::optional<Credentials> caller_;
  Deadline deadline_;
};

// Told once how a call ended: its status and, when the status is kOk or the service's own, its
// reply (whose objects are taken in already).
using Completion = std::function<void(status_t status, Parcel& reply)>;

// Starts a two-way call of `binder` and returns at once: its request goes out there and then when
// the connection's socket has room and no other thread sends, else from a queue that a completion
// thread sends, in order, each within a second of room (or its deadline), past which it and those
// behind it are told kTimedOut. `done` is told once, on a completion thread, however the call ends: its reply, kTimedOut once `deadline` passes, kDeadObject when the
// host goes, kLimitExceeded past kMaxAsyncCalls on its connection. A call to a binder of this
// process, or to one of a host of an earlier release (whose calls take turns), runs on a
// completion thread and is told there as it returns.
OVIX_EXPORT void sendTransactionAsync(const sp<IBinder>& binder, uint32_t code, const Parcel& data,
                                      Completion done, const Deadline& deadline = Deadline());
// Tells `done` `status` and an empty reply, once, on a completion thread: for a call that could
// not be started (its request could not be written), told as any other.
OVIX_EXPORT void tellLater(Completion done, status_t status);

}  // namespace ovix
