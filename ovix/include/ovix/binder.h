// Binders: the objects that transactions are sent to.
#pragma once

#include <cstdint>

#include <ovix/deadline.h>
#include <ovix/export.h>
#include <ovix/parcel.h>
#include <ovix/ref_base.h>
#include <ovix/status.h>
#include <ovix/string16.h>

namespace ovix {

// The transaction that asks any binder for the name of the interface it implements: the request
// is empty, and the reply's first item is the name as a String16. '_','N','T','F'.
inline constexpr uint32_t kInterfaceQueryCode = 0x5F4E5446;
// The transaction that asks any binder for the description of its interface, as a definition
// file: the request is empty; the reply is the description's UTF-8 text as bytes (at most
// kMaxDescriptionSize) and its fingerprint as a uint64. A service without one answers
// kUnknownTransaction. '_','D','S','C'.
inline constexpr uint32_t kDescriptionQueryCode = 0x5F445343;
inline constexpr size_t kMaxDescriptionSize = 64 * 1024;
// The largest request or reply one transaction carries; a larger one fails with kTooLarge.
inline constexpr size_t kMaxTransactionSize = 1024 * 1024;
// The transaction is one-way: the caller does not wait, and no reply comes back.
inline constexpr uint32_t kFlagOneWay = 0x01;

class IBinder;

// Told when an object of another process is gone: its owner's process ended, or the connection
// to it closed. Called once, on a thread of the library (a client process's object thread, or a
// thread of a host's pool), never while a lock of the library is held; it may call anything.
//
// A call whose reply is told later, and a call answered later, are in call.h: their completions
// run on the library's completion threads, never on the object thread or a host's pool.
class OVIX_EXPORT DeathRecipient : public RefBase {
 public:
  virtual void objectDied(const sp<IBinder>& who) = 0;
};

class OVIX_EXPORT IBinder : public RefBase {
 public:
  // Sends one transaction and waits for its reply (unless kFlagOneWay is set). Returns the status
  // of the transaction: 0 once `reply` holds the reply; kDeadObject at once when the object's host
  // has gone. `reply` may be null when the caller does not want the reply's bytes. Any number of
  // threads may call at once, each waiting for its own reply (with a host of an earlier release,
  // they take turns).
  virtual status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                   uint32_t flags = 0) = 0;
  // The same, but waiting at most `timeoutMs` (more than 0) for the reply: past it, kTimedOut.
  // The call ends alone: its late reply is dropped when it comes, and the connection and every
  // object on it stay (with a host of an earlier release, which cannot tell a late reply from the
  // next, the connection is given up, and the next lookup makes a fresh one). A binder of this
  // process answers at once, whatever the limit.
  virtual status_t sendTransactionWithin(uint32_t code, const Parcel& data, Parcel* reply,
                                         uint32_t flags, int /*timeoutMs*/) {
    return sendTransaction(code, data, reply, flags);
  }
  // The same, waiting for what is left of `deadline`, or as long as it takes when it is none; a
  // deadline that has passed is kTimedOut at once, and nothing is sent. The form above is the one
  // implementation of both.
  status_t sendTransactionWithin(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 const Deadline& deadline) {
    if (!deadline.isSet()) return sendTransaction(code, data, reply, flags);
    const int leftMs = deadline.leftMs();
    return leftMs == 0 ? kTimedOut : sendTransactionWithin(code, data, reply, flags, leftMs);
  }
  // Asks to be told once when this object's owner is gone. kOk; kDeadObject when it is gone
  // already (nothing will be told); kInvalidOperation for an object of this process, which lives
  // as long as it is held; kLimitExceeded past kMaxDeathRecipients on one object.
  virtual status_t watchDeath(const sp<DeathRecipient>& /*recipient*/) {
    return kInvalidOperation;
  }
  // Takes a recipient back: kOk, or kNameNotFound when it was not watching (or has been told).
  virtual status_t unwatchDeath(const sp<DeathRecipient>& /*recipient*/) {
    return kNameNotFound;
  }
};

inline constexpr size_t kMaxDeathRecipients = 64;

// The base of a service implemented in this process. It answers the interface-name and the
// description queries itself and hands every other transaction to onTransaction.
class OVIX_EXPORT LocalBinder : public IBinder {
 public:
  explicit LocalBinder(String16 interfaceName) : interfaceName_(std::move(interfaceName)) {}

  const String16& interfaceName() const { return interfaceName_; }

  status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;

 protected:
  // Handles every code but the interface-name query. The default knows no code.
  virtual status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);
  // Answers the interface-name query; the default writes interfaceName().
  virtual status_t onInterfaceQuery(Parcel* reply);
  // Answers the description query; the default has no description (kUnknownTransaction). The
  // stubs ovix-idl generates serve theirs.
  virtual status_t onDescriptionQuery(Parcel* reply);

 private:
  const String16 interfaceName_;
};

}  // namespace ovix
