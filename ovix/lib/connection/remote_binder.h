// The client's side of the objects that live in other processes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <ovix/binder.h>

#include "wire/descriptors.h"
#include "wire/frame.h"
#include "connection/object_table.h"

namespace ovix {

// Sends one request frame on `fd` and, unless it is one-way, waits for the reply frame: the
// exchange that the proxies and the service manager's client share. Returns the transport's status
// (kDeadObject, kProtocolError, ...); a reply of another kind, or for another object or code than
// asked, is kProtocolError. `inStep` says whether the connection can still pair replies with
// requests afterwards: true on success and when the request was refused before it went out (a
// message is sent whole or not at all), false once a reply may have been lost.
// `descriptors` says whether the peer is the manager, which may attach a connection to its reply.
// With `timeoutMs` above 0 the whole exchange takes at most that long: then kTimedOut, and the
// connection is out of step. The limit is set on the socket for its blocking calls; `armedMs`,
// kept with the connection, says what it is set to now (0 when none), so that it is set only when
// it changes.
status_t exchange(int fd, const wire::FrameHeader& request, const Parcel& data, wire::Frame* reply,
                  bool* inStep, wire::Descriptors descriptors = wire::Descriptors::kRefused,
                  int timeoutMs = 0, int* armedMs = nullptr, wire::FrameReader* reader = nullptr,
                  const std::function<status_t(wire::Frame&)>* incoming = nullptr);
// (`reader`, when given, is the connection's own, which may hold a frame begun before; every frame
// but the reply is handed to `incoming`, when given, while the reply is waited for: kOk to wait
// on, any other status ends the exchange out of step.)

// How deep calls may nest on one connection: a call served while this thread waits for a reply,
// which makes a call that is served while ..., at most this many deep. Past it a call is answered
// kLimitExceeded, so that a peer calling back without end costs nobody's stack.
inline constexpr int kMaxNestedCalls = 16;

// One connection from this process to a service host, shared by every reference to that host's
// objects (see RemoteBinder). Transactions on it are serialised, so each reply belongs to the one
// transaction that waits for it: the host serves one transaction at a time anyway. Once the host
// has gone, or a reply was lost or garbled, every transaction answers kDeadObject at once.
//
// Objects of this process handed out on it are served: while a thread waits for its reply, a call
// the host makes meanwhile is served by that thread (the host may call back from inside the call);
// at any other time, by the object thread (object_thread.h), which watches the connection from the
// first object handed out or death recipient on. The connection stays open while the host holds
// any object of ours, whoever else lets it go.
class HostConnection : public Peer, public std::enable_shared_from_this<HostConnection> {
 public:
  explicit HostConnection(OwnedSocket fd) : fd_(std::move(fd)) {}
  ~HostConnection() override;

  // With `timeoutMs` above 0, a transaction that takes longer gives the connection up (a late
  // reply must never answer another transaction) and returns kTimedOut.
  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags, int timeoutMs = 0) override;
  void objectsChanged() override;
  ObjectTable& objects() override { return objects_; }
  // True once the connection is known to be unusable: the host has hung up, or a transaction
  // found it broken. Never blocks; a connection busy with a transaction counts as open.
  bool isClosed();
  // On the object thread: serves what the host sent while nobody waited for a reply.
  void serveWaiting();

 private:
  // Each with the mutex held by the calling thread.
  status_t transactLocked(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                          uint32_t flags, int timeoutMs);
  status_t serveIncoming(wire::Frame& frame);
  // Sends what releases wait, watches the connection once it has objects or recipients, and
  // keeps it alive while objects of ours are handed out on it.
  void tidyLocked();
  status_t sendReleasesLocked();
  status_t replyLocked(const wire::FrameHeader& request, status_t status, const Parcel& reply);
  void closeLocked();
  // After the mutex is let go: what the object thread must see to.
  void afterUnlock();
  bool heldHere() const { return owner_.load() == std::this_thread::get_id(); }

  std::timed_mutex mutex_;
  std::atomic<std::thread::id> owner_{};  // the thread that holds mutex_
  int depth_ = 0;                         // calls served inside waits on this thread, nested
  OwnedSocket fd_;                        // invalid once closed
  int armedMs_ = 0;                       // the limit set on its blocking calls (exchange)
  // By when the replies and releases of this turn must have gone out.
  std::chrono::steady_clock::time_point sendBy_;
  wire::FrameReader reader_;              // shared by the waiting threads and the object thread
  std::atomic<bool> closed_{false};
  ObjectTable objects_;
  uint64_t watchId_ = 0;                  // with the object thread, once it watches
  std::atomic<bool> wanted_{false};       // the object thread found it busy
  std::atomic<bool> objectsSeen_{false};  // objects have travelled on it, or recipients watch it
  // Itself, while the host holds objects of ours: their calls must still find the connection.
  std::shared_ptr<HostConnection> keepAlive_;
};

// A reference to one object of another process: the connection it is reached over and its handle
// there. `imported`: an object the other end handed out on the connection, released when its
// last proxy here goes; otherwise a registered service's.
class RemoteBinder : public IBinder {
 public:
  RemoteBinder(std::shared_ptr<Peer> peer, uint32_t handle, bool imported = false)
      : peer_(std::move(peer)), handle_(handle), imported_(imported) {}
  ~RemoteBinder() override;

  status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;
  status_t sendTransactionWithin(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 int timeoutMs) override;
  status_t watchDeath(const sp<DeathRecipient>& recipient) override;
  status_t unwatchDeath(const sp<DeathRecipient>& recipient) override;

  const Peer* peer() const { return peer_.get(); }
  uint32_t handle() const { return handle_; }

 private:
  const std::shared_ptr<Peer> peer_;
  const uint32_t handle_;
  const bool imported_;
};

}  // namespace ovix
