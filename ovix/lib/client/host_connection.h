// A client's end of its connection to a service host, shared by every reference to that host's
// objects (RemoteBinder).
//
// On a connection of protocol version 4, any number of the process's threads call at once: each
// call carries an id, and its reply the same id, so each thread waits for its own reply alone. One
// waiting thread at a time reads the connection (the reader) and hands every reply to the thread
// it belongs to. A call that passes its limit ends alone with kTimedOut, its id remembered
// (given_up.h), so that its reply is dropped when it comes (lateReplies() counts them), while a
// reply to an id never sent breaks the protocol and ends the connection. On a connection of
// version 3 (a host of an earlier release) calls take turns, one at a time, and a call past its
// limit gives the connection up: a late reply could never be told from the next.
//
// Objects of this process handed out on it are served by whichever thread reads when the call
// comes: a thread waiting for its own reply (the host may call back from inside the call), or,
// when nobody waits, the object thread (object_thread.h), which watches the connection from the
// first object handed out or death recipient on, and holds it while the host holds any object of
// ours, whoever else lets it go. Once the host has gone, or the protocol broke, every call answers
// kDeadObject at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <ovix/call.h>
#include <ovix/deadline.h>

#include "connection/connection.h"
#include "client/timed_mutex.h"
#include "connection/given_up.h"
#include "wire/descriptors.h"
#include "wire/frame.h"
#include "wire/shared_socket.h"

namespace ovix {

class HostConnection : public Connection {
 public:
  HostConnection(OwnedSocket fd, uint8_t version);
  ~HostConnection() override;

  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags, int timeoutMs) override;
  void objectsChanged() override;
  // True once the connection is known to be unusable: the host has hung up, or the protocol
  // broke. Never blocks; a connection busy with calls counts as open.
  bool isClosed();
  // On the object thread: serves what the host sent while nobody waited for a reply.
  void serveWaiting();
  uint8_t version() const { return version_; }
  // Replies that came for calls given up, and were dropped.
  uint64_t lateReplies() const { return lateReplies_.load(); }
  // A call whose reply is told to `done` on a completion thread (call.h). Its reply is read by
  // whichever thread reads the connection: a thread waiting for its own, or the object thread,
  // which watches the connection, and holds it, while such calls are in flight. Version 4
  // only: sendTransactionAsync makes a call to a host of version 3 on a completion thread.
  void transactAsync(uint32_t handle, uint32_t code, const Parcel& data, const Deadline& end,
                     Completion done);

 private:
  // A two-way call waiting for its reply.
  struct Slot {
    uint32_t id = 0;
    uint32_t handle = 0;
    uint32_t code = 0;
    bool done = false;
    wire::Frame reply;
    // Its thread, woken for its reply, to read in turn, for the end, or for a call of its chain.
    Waiter* waiter = nullptr;
    bool waiting = false;  // its thread waits for it (and may read), not still sending
    // A call told later: what to tell, and the object thread's timer for its limit.
    Completion completion;
    uint64_t timer = 0;
  };

  std::shared_ptr<HostConnection> self();
  status_t beforeCall(uint32_t flags) override;
  status_t exchange(Outgoing request, int timeoutMs, wire::Frame* reply, bool* sent) override;
  void afterEnd(std::vector<ObjectTable::Notice> notices, std::vector<sp<IBinder>> gone) override;
  void objectsCounted() override { objectsSeen_ = true; }

  // Version 3: a call with the turn, as the host serves one at a time.
  status_t transactInTurn(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                          uint32_t flags, int timeoutMs);
  bool turnHeldHere() const { return turnOwner_.load() == std::this_thread::get_id(); }
  void afterTurn();

  // Sends one whole frame by `end`; `started` says whether any of it went out.
  status_t send(Outgoing& frame, const Deadline& end, bool* started);
  // Waits for `slot`'s reply by `end`, reading the connection whenever nobody else does.
  status_t await(Slot& slot, const Deadline& end);
  // As the reader: reads one message (a whole frame, or a piece of one) and handles what came:
  // kOk to go on, kTimedOut or kWouldBlock when nothing came in time, or why the connection broke.
  // With `waiter`, waits in poll for it too (kPending when it was woken instead), and for
  // `helping`'s poller.
  status_t readOne(bool nonBlocking, const Deadline& end, Waiter* waiter = nullptr,
                   Helping* helping = nullptr);
  // Serves `frame`, a call to one of our objects, on this thread.
  status_t serveHere(wire::Frame& frame);
  // The answer to a call of the host kept by our object, sent later (version 4).
  class Kept;
  status_t answerLater(const wire::FrameHeader& request, status_t status, Parcel reply);
  status_t takeReply(wire::Frame& frame);
  status_t serveIncoming(wire::Frame& frame);
  // Sends the releases that wait, watches the connection once it has objects or recipients, and
  // has the object thread hold it while objects of ours are handed out on it.
  void tidy();
  // Each with mutex_ held.
  void takeReaderLocked();
  // `leaving`: the slot of the thread that lets go, which is not the one to wake.
  void releaseReaderLocked(const Slot* leaving = nullptr);
  bool readerHere() const { return reading_ && reader_ == std::this_thread::get_id(); }
  // Nobody reads and nobody waits: the object thread watches again, or is asked to look.
  void idleLocked();
  // Wakes one thread waiting for its reply, but `leaving`'s, to read in the reader's place.
  void wakeOneLocked(const Slot* leaving);
  uint32_t nextIdLocked();
  void closeLocked();
  // Calls of threads that wait for their replies, and so read: the object thread need not.
  bool callersReadLocked() const { return reading_ || inFlight_.size() > told_.size(); }
  // The call told later of `id`, out of the calls in flight; null when it is not one (any more).
  std::unique_ptr<Slot> takeToldLocked(uint32_t id);
  // Tells `slot`'s completion `status` and the reply in `frame`, on a completion thread.
  void tell(std::unique_ptr<Slot> slot, status_t status, wire::Frame frame);
  // The limit of the call told later of `id` passed.
  void expire(uint32_t id);
  // A call told later goes out without its starter waiting: at once when the socket has room and
  // nobody else sends, else after the ones queued before it, from a completion thread.
  enum class Sent { kDone, kWouldWait, kFailed };
  Sent sendAtOnce(Outgoing& frame);
  struct Queued {
    Outgoing frame;
    Deadline end;
    std::vector<uint32_t> objects;  // what it counted as sent, given back if it does not go
  };
  void sendQueued();
  // The queued call of `queued` did not go (`status`, `started` whether any of it did).
  void queuedFailed(Queued& queued, status_t status, bool started);

  const uint8_t version_;
  SharedSocket socket_;
  TimedMutex sendMutex_;  // one frame goes out at a time, whole

  std::mutex mutex_;  // guards what follows, up to the atomics
  bool closed_ = false;
  bool reading_ = false;
  std::thread::id reader_;
  // The reader's alone, whoever it is now: the receive limit set on the socket, and the frame
  // being put together.
  int armedMs_ = 0;
  wire::FrameReader frames_;
  bool lookingOnly_ = false;  // it reads only to see whether the connection has closed
  std::unordered_map<uint32_t, Slot*> inFlight_;
  std::unordered_map<uint32_t, std::unique_ptr<Slot>> told_;  // of them, the calls told later
  std::vector<Slot*> latest_;  // version 3: the calls in flight, nested, the latest last
  GivenUpCalls givenUp_;
  uint32_t nextId_ = 1;
  uint64_t watchId_ = 0;  // with the object thread, once it watches
  bool wanted_ = false;   // the object thread found someone else reading

  TimedMutex turn_;  // version 3: held for a whole call, or a turn of the object thread
  std::atomic<std::thread::id> turnOwner_{};
  std::atomic<bool> turnWanted_{false};
  std::atomic<bool> objectsSeen_{false};  // objects have travelled on it, or recipients watch it
  std::atomic<uint64_t> lateReplies_{0};
  std::atomic<size_t> keptCalls_{0};
  std::mutex queueMutex_;  // guards what follows, taken alone
  std::deque<Queued> queue_;
  bool sending_ = false;  // a completion thread sends what is queued  // calls of the host kept by our objects, not yet answered
};

}  // namespace ovix
