// Objects on a connection: what one end of a host connection knows of the objects that travel on
// it, both ways.
//
// An object travels as an entry of a parcel (kind and handle) and the frame's object table (where
// the entries are), never as a descriptor. The end that serves an object numbers it on the
// connection (handles from kFirstObjectHandle up, never reused) and keeps it alive while the other
// end holds it: `exported`, with how many times it was sent. The other end makes one proxy per
// handle and counts how many times it received it; when the proxy goes, it releases that many
// (a release frame), so that a release crossing a new send of the same object never lets the
// owner drop an object the other end is about to use. When the connection ends, every exported
// object is let go and every death recipient of a proxy is told.
//
// Bounded against the other end: at most limits().exported objects of ours held by it, and at most
// limits().imported of its objects held here; past either, the parcel that would pass the bound is
// refused (kLimitExceeded) and nothing of it is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ovix/binder.h>
#include <ovix/parcel.h>
#include <ovix/status.h>

namespace ovix {

class Connection;
class RemoteBinder;

// Handles of objects handed out on a connection start here; a host's registered services have
// handles below it, so that one number never means two objects.
inline constexpr uint32_t kFirstObjectHandle = 0x80000000;

class ObjectTable {
 public:
  struct Limits {
    size_t exported = 1024;  // of our objects held by the other end
    size_t imported = 1024;  // of the other end's objects held here
  };
  // What to tell once the connection has ended.
  struct Notice {
    sp<IBinder> who;
    sp<DeathRecipient> recipient;
  };

  ObjectTable() = default;
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  const Limits& limits() const { return limits_; }
  void setLimits(Limits limits) { limits_ = limits; }
  // Objects of this end that the other end may name without their having been sent on this
  // connection: a host's registered services, by their handles.
  void setOwnObjects(std::function<sp<IBinder>(uint32_t handle)> find) { own_ = std::move(find); }

  // Writes `data` as it travels to the other end (`self`): its bytes with each object's entry
  // filled in, then the object table. kTooLarge when that passes the transaction limit;
  // kNotPassable for a proxy of another connection's object;
  // kLimitExceeded past limits().exported; kDeadObject once the connection has ended. `sent`
  // lists what was counted as sent, for cancel() when the frame does not go out after all.
  status_t flatten(const Parcel& data, const Connection* self, Parcel* out, std::vector<uint32_t>* sent);
  void cancel(const std::vector<uint32_t>& sent);

  // Takes the object table off the end of `payload` and turns each entry into an object: a proxy
  // (one per handle, made through `self`) or our own object handed back. kBadValue for a table or
  // entry that is malformed or names an object of ours the other end was never given;
  // kLimitExceeded past limits().imported. What was received before a failure is released.
  status_t unflatten(Parcel* payload, const std::shared_ptr<Connection>& self);

  // The other end lets go of `count` receipts of our object `handle`. kProtocolError when it was
  // never given that many. An object let go of for good is moved to `gone`, to be dropped by the
  // caller outside every lock (its destructor may do anything).
  status_t release(uint32_t handle, uint32_t count, std::vector<sp<IBinder>>* gone);
  // Our object the other end calls by `handle`: sent to it on this connection, or one of ours.
  sp<IBinder> exported(uint32_t handle) const;
  size_t exportedCount() const;
  size_t importedCount() const;
  bool hasRecipients() const;
  bool ended() const;

  // The proxy of `handle` is going: true when a release of it now waits (takeReleases).
  bool dropProxy(uint32_t handle, const RemoteBinder* proxy);
  std::vector<std::pair<uint32_t, uint32_t>> takeReleases();
  status_t watch(const RemoteBinder* proxy, const sp<DeathRecipient>& recipient);
  status_t unwatch(const RemoteBinder* proxy, const sp<DeathRecipient>& recipient);
  void forgetRecipients(const RemoteBinder* proxy);

  // The connection has ended: every exported object is moved to `gone`, and what recipients to
  // tell is returned. Calls after this find nothing, and watch() answers kDeadObject.
  std::vector<Notice> end(std::vector<sp<IBinder>>* gone);

 private:
  struct Exported {
    sp<IBinder> object;
    uint32_t sent = 0;
  };
  struct Imported {
    RemoteBinder* proxy = nullptr;
    uint32_t received = 0;
  };

  Limits limits_;
  std::function<sp<IBinder>(uint32_t)> own_;
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, Exported> exported_;
  std::unordered_map<const IBinder*, uint32_t> handles_;  // exported_'s objects, by address
  uint32_t nextHandle_ = kFirstObjectHandle;
  std::unordered_map<uint32_t, Imported> imported_;
  std::vector<std::pair<uint32_t, uint32_t>> releases_;  // handle and count, to be sent
  std::unordered_map<const RemoteBinder*, std::vector<sp<DeathRecipient>>> recipients_;
  bool ended_ = false;
};

}  // namespace ovix
