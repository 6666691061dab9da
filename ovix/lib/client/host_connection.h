// A client's end of its connection to a service host, shared by every reference to that host's
// objects (RemoteBinder). Transactions on it are serialised, so each reply belongs to the one
// transaction that waits for it: the host serves one transaction at a time anyway. Once the host
// has gone, or a reply was lost or garbled, every transaction answers kDeadObject at once.
//
// Objects of this process handed out on it are served: while a thread waits for its reply, a call
// the host makes meanwhile is served by that thread (the host may call back from inside the call);
// at any other time, by the object thread (object_thread.h), which watches the connection from the
// first object handed out or death recipient on, and holds it while the host holds any object of
// ours, whoever else lets it go.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "connection/connection.h"
#include "wire/descriptors.h"
#include "wire/frame.h"

namespace ovix {

class HostConnection : public Connection {
 public:
  explicit HostConnection(OwnedSocket fd) : fd_(std::move(fd)) {}
  ~HostConnection() override;

  // With `timeoutMs` above 0, a transaction that takes longer gives the connection up (a late
  // reply must never answer another transaction) and returns kTimedOut.
  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags, int timeoutMs) override;
  void objectsChanged() override;
  // True once the connection is known to be unusable: the host has hung up, or a transaction
  // found it broken. Never blocks; a connection busy with a transaction counts as open.
  bool isClosed();
  // On the object thread: serves what the host sent while nobody waited for a reply.
  void serveWaiting();

 private:
  std::shared_ptr<HostConnection> self();
  // Each with the mutex held by the calling thread.
  status_t beforeCall(uint32_t flags) override;
  status_t exchange(Outgoing request, int timeoutMs, wire::Frame* reply, bool* sent) override;
  status_t serveIncoming(wire::Frame& frame);
  // Sends what releases wait, watches the connection once it has objects or recipients, and has
  // the object thread hold it while objects of ours are handed out on it.
  void tidyLocked();
  status_t sendLocked(const Outgoing& frame);
  void closeLocked();
  void afterEnd(std::vector<ObjectTable::Notice> notices, std::vector<sp<IBinder>> gone) override;
  void objectsCounted() override { objectsSeen_ = true; }
  // After the mutex is let go: what the object thread must see to.
  void afterUnlock();
  bool heldHere() const { return owner_.load() == std::this_thread::get_id(); }

  std::timed_mutex mutex_;
  std::atomic<std::thread::id> owner_{};  // the thread that holds mutex_
  int depth_ = 0;                         // calls served inside waits on this thread, nested
  OwnedSocket fd_;                        // invalid once closed
  int armedMs_ = 0;                       // the limit set on its blocking calls (exchangeFrames)
  // By when the replies and releases of this turn must have gone out.
  std::chrono::steady_clock::time_point sendBy_;
  wire::FrameReader reader_;              // shared by the waiting threads and the object thread
  std::atomic<bool> closed_{false};
  uint64_t watchId_ = 0;                  // with the object thread, once it watches
  std::atomic<bool> wanted_{false};       // the object thread found it busy
  std::atomic<bool> objectsSeen_{false};  // objects have travelled on it, or recipients watch it
};

}  // namespace ovix
