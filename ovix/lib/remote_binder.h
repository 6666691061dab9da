// The client's side of the objects that live in other processes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <ovix/binder.h>

#include "descriptors.h"
#include "frame.h"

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
                  int timeoutMs = 0, int* armedMs = nullptr);

// One connection from this process to a service host, shared by every reference to that host's
// objects (see RemoteBinder). Transactions on it are serialised, so each reply belongs to the one
// transaction that waits for it: the host serves one transaction at a time anyway. Once the host
// has gone, or a reply was lost or garbled, every transaction answers kDeadObject at once.
class HostConnection {
 public:
  explicit HostConnection(OwnedSocket fd) : fd_(std::move(fd)) {}

  // With `timeoutMs` above 0, a transaction that takes longer gives the connection up (a late
  // reply must never answer another transaction) and returns kTimedOut.
  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags, int timeoutMs = 0);
  // True once the connection is known to be unusable: the host has hung up, or a transaction
  // found it broken. Never blocks; a connection busy with a transaction counts as open.
  bool isClosed();

 private:
  void closeLocked();

  std::timed_mutex mutex_;
  OwnedSocket fd_;   // invalid once closed
  int armedMs_ = 0;  // the limit set on its blocking calls (exchange)
  std::atomic<bool> closed_{false};
};

// A reference to one object of a host: the connection to the host and the object's handle there.
class RemoteBinder : public IBinder {
 public:
  RemoteBinder(std::shared_ptr<HostConnection> connection, uint32_t handle)
      : connection_(std::move(connection)), handle_(handle) {}

  status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags = 0) override;
  status_t sendTransactionWithin(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 int timeoutMs) override;

 private:
  const std::shared_ptr<HostConnection> connection_;
  const uint32_t handle_;
};

}  // namespace ovix
