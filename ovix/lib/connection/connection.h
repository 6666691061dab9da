// One end of a host connection, as a client and a host both have one: what the two ends do alike,
// written once.
//
// Objects travel on a connection both ways (object_table.h). A call that comes is served one way:
// its objects taken in, its target found, the service run (serve), and its reply built, the
// service's own status standing unless the reply's objects cannot go (answer). A call is made one
// way: its objects put on the wire, the frame exchanged for its reply, the reply's objects taken
// in (call). Releases and death notices have one home (releaseFrames, takeRelease, end).
//
// What differs between the ends is what a subclass says: how frames go out and come in, and which
// thread waits for a reply (exchange); what is checked before a call goes (beforeCall); whether
// one more parcel's objects may be taken in, and what follows once they are counted (the host
// charges them to its client's user); and where death notices run (afterEnd). The client's end is
// HostConnection (client/host_connection.h), the host's ClientConnection
// (host/client_connection.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <ovix/binder.h>
#include <ovix/parcel.h>
#include <ovix/status.h>

#include "accounting/outbox.h"
#include "connection/chain.h"
#include "connection/object_table.h"
#include "wire/frame.h"

namespace ovix {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A call to the other end's object `handle`, as RemoteBinder::sendTransaction makes it;
  // `timeoutMs` as sendTransactionWithin (0: the caller set no limit).
  virtual status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags, int timeoutMs) = 0;
  // A release waits to be sent, or the end now has objects or recipients to look after: seen to
  // soon, by a thread that may write to the connection. Never blocks.
  virtual void objectsChanged() = 0;
  ObjectTable& objects() { return objects_; }

 protected:
  Connection() = default;

  // Runs a service for a call that came: fills `reply` and returns the service's status.
  using Dispatch =
      std::function<status_t(const sp<IBinder>& target, const wire::Frame& request, Parcel* reply)>;

  // Makes the call `request` that came ready to serve: takes in its objects and finds its target.
  // kOk, or what it is answered with instead.
  status_t prepare(wire::Frame& request, sp<IBinder>* target);
  // Serves it: runs `dispatch` on `target`, and returns the status its reply carries, with the
  // reply's parcel in `reply`. The request's objects go once it has run, unless the service kept
  // them.
  status_t serve(wire::Frame& request, const sp<IBinder>& target, const Dispatch& dispatch,
                 Parcel* reply);
  // The reply to `request`, carrying `status` and `reply` (whose objects are put on the wire; if
  // they cannot go, that failure is the reply's status and nothing else goes); a reply past the
  // transaction limit is kTooLarge alone.
  Outgoing answer(const wire::FrameHeader& request, status_t status, Parcel reply);

  // Makes a call through exchange(), as transact() does once the end is ready for it: the call's
  // objects put on the wire, and the reply's taken in. A call that did not go out gives back what
  // it counted as sent.
  status_t call(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                int timeoutMs);
  // The frame of a call, its objects put on the wire (`sent` says which, for cancel() when it does
  // not go out).
  status_t request(uint32_t handle, uint32_t code, const Parcel& data, uint32_t flags,
                   Outgoing* out, std::vector<uint32_t>* sent);
  // The status and parcel of `answer`, a reply that came, its objects taken in: a reply whose
  // objects cannot be taken is refused alone.
  status_t takeAnswer(wire::Frame& answer, Parcel* reply);
  // Checked before a call's objects are counted: kOk, or why the call must not go.
  virtual status_t beforeCall(uint32_t flags);
  // Sends `request` and, unless it is one-way, waits for its reply (kOk: `reply` holds it),
  // within `timeoutMs` as the end understands it. `sent` says whether the frame went out.
  virtual status_t exchange(Outgoing request, int timeoutMs, wire::Frame* reply, bool* sent) = 0;

  // The frames of the releases that wait, to be sent in order.
  std::vector<Outgoing> releaseFrames();
  // The other end lets go of what `release` names: kProtocolError when it was never given that.
  status_t takeRelease(const wire::FrameHeader& release);
  // The connection has ended: every object handed out on it is let go of, and every death
  // recipient of its proxies told, through afterEnd.
  void end();
  virtual void afterEnd(std::vector<ObjectTable::Notice> notices,
                        std::vector<sp<IBinder>> gone) = 0;

  // Whether one more parcel's objects may be taken in or put on the wire; and that the objects on
  // the connection have changed in number (both: the host's, which counts them for its client's
  // user; the client's, which starts looking after its objects).
  virtual bool roomForObjects() const { return true; }
  virtual void objectsCounted() {}

  ObjectTable objects_;

 private:
  // Puts the objects of `data` on the wire in `out` (frame flags and payload), within
  // roomForObjects(); `sent` as ObjectTable::flatten says.
  status_t flatten(const Parcel& data, Outgoing* out, std::vector<uint32_t>* sent);
  // Takes in the objects of a frame that came, within roomForObjects().
  status_t unflatten(wire::Frame& frame);
};

}  // namespace ovix
