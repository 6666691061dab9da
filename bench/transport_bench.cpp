// In-process figures: the transport's floor on this machine, and libovix against it.
//
// The floor is what the kernel allows: a raw SOCK_SEQPACKET ping-pong with an echo process, and a
// socketpair made by a server and passed back with SCM_RIGHTS per round trip (the least a lookup
// can cost). The libovix figures go through the real daemon and a real host process.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ovix/binder.h>
#include <ovix/service_manager.h>

#include "bench.h"
#include "fixtures.h"

namespace {

// One message of a large payload, as the transport sends it.
constexpr size_t kPiece = 64 * 1024;

// A child that answers every message on `fd` with the same bytes, or (passing) with a fresh
// socketpair end attached, until the peer closes. With `pieces` above 1 it takes that many
// messages first and then sends them all back, as a host takes a large request whole and then
// replies.
bench::Child startEchoPeer(int fd, int other, bool passing, size_t pieces = 1) {
  pid_t pid = ::fork();
  if (pid != 0) return bench::Child(pid);
  ::close(other);
  std::vector<char> buffer(pieces * kPiece + 6 * 1024);
  for (;;) {
    std::vector<size_t> sizes;
    size_t at = 0;
    while (sizes.size() < pieces) {
      ssize_t n = ::recv(fd, buffer.data() + at, kPiece + 4096, 0);
      if (n <= 0) std::_Exit(0);
      sizes.push_back(static_cast<size_t>(n));
      at += static_cast<size_t>(n);
    }
    if (!passing) {
      at = 0;
      for (size_t size : sizes) {
        if (::send(fd, buffer.data() + at, size, MSG_NOSIGNAL) < 0) std::_Exit(0);
        at += size;
      }
      continue;
    }
    const ssize_t n = static_cast<ssize_t>(sizes[0]);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::_Exit(1);
    iovec iov{buffer.data(), static_cast<size_t>(n)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &pair[0], sizeof(int));
    if (::sendmsg(fd, &message, MSG_NOSIGNAL) < 0) std::_Exit(0);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// Bytes there and back; past 64 KiB, in messages of 64 KiB each way, which is the least the
// kernel lets a payload of that size cost.
void BM_RawPingPong(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t pieces = size > kPiece ? size / kPiece : 1;
  bench::Child peer = startEchoPeer(fds[1], fds[0], false, pieces);
  ::close(fds[1]);
  std::vector<char> message(size / pieces, 'x');
  std::vector<char> reply(message.size() + 64);
  for (auto _ : state) {
    for (size_t i = 0; i < pieces; ++i) ::send(fds[0], message.data(), message.size(), 0);
    for (size_t i = 0; i < pieces; ++i) {
      benchmark::DoNotOptimize(::recv(fds[0], reply.data(), reply.size(), 0));
    }
  }
  ::close(fds[0]);
}
BENCHMARK(BM_RawPingPong)->Arg(16)->Arg(4096)->Arg(1 << 20)->UseRealTime();

void BM_RawSocketpairPass(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
  bench::Child peer = startEchoPeer(fds[1], fds[0], true);
  ::close(fds[1]);
  char message[32] = "lookup";
  char reply[64];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  for (auto _ : state) {
    ::send(fds[0], message, sizeof message, 0);
    iovec iov{reply, sizeof reply};
    msghdr received{};
    received.msg_iov = &iov;
    received.msg_iovlen = 1;
    received.msg_control = control;
    received.msg_controllen = sizeof control;
    ::recvmsg(fds[0], &received, MSG_CMSG_CLOEXEC);
    int passed;
    std::memcpy(&passed, CMSG_DATA(CMSG_FIRSTHDR(&received)), sizeof passed);
    ::close(passed);
  }
  ::close(fds[0]);
}
BENCHMARK(BM_RawSocketpairPass)->UseRealTime();

void BM_OvixTransaction(benchmark::State& state) {
  bench::BenchPlatform platform(1);
  auto manager = ovix::ServiceManager::connect(platform.socket());
  ovix::sp<ovix::IBinder> service = manager->lookupService(ovix::String16("svc.00000"));
  // The request's bytes, header included, match the raw message of the same size.
  const size_t payload = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> bytes(payload > 24 ? payload - 24 : 0, 7);
  ovix::Parcel request;
  if (request.setData(bytes.data(), bytes.size()) != ovix::kOk) state.SkipWithError("no memory");
  ovix::Parcel reply;
  for (auto _ : state) {
    if (service->sendTransaction(1, request, &reply) != ovix::kOk) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
}
BENCHMARK(BM_OvixTransaction)->Arg(16)->Arg(4096)->Arg(1 << 20)->UseRealTime();

// Threads of one client calling one host at once, each for its own reply (calls in flight on one
// connection): what they get through together, against one thread alone.
void BM_CallsFromThreadsOfOneClient(benchmark::State& state) {
  static std::unique_ptr<bench::BenchPlatform> platform;
  static ovix::sp<ovix::IBinder> service;
  if (state.thread_index() == 0) {
    platform = std::make_unique<bench::BenchPlatform>(1);
    service = ovix::ServiceManager::connect(platform->socket())
                  ->lookupService(ovix::String16("svc.00000"));
  }
  ovix::Parcel request;
  ovix::Parcel reply;
  for (auto _ : state) {
    if (service->sendTransaction(1, request, &reply) != ovix::kOk) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    service.clear();
    platform.reset();
  }
}
BENCHMARK(BM_CallsFromThreadsOfOneClient)->Threads(1)->Threads(16)->UseRealTime();

// One small call as a client writes it by hand: the token, two int32s, and the int32 read back.
void BM_CallWrittenByHand(benchmark::State& state) {
  bench::BenchPlatform platform(1, /*adder=*/true);
  auto manager = ovix::ServiceManager::connect(platform.socket());
  ovix::sp<ovix::IBinder> adder = manager->lookupService(ovix::String16("bench.adder"));
  const ovix::String16 token("bench.IAdder");
  for (auto _ : state) {
    ovix::Parcel request, reply;
    ovix::status_t status = request.writeInterfaceToken(token);
    if (status == ovix::kOk) status = request.writeInt32(2);
    if (status == ovix::kOk) status = request.writeInt32(40);
    if (status == ovix::kOk) status = adder->sendTransaction(1, request, &reply);
    int32_t sum = 0;
    if (status == ovix::kOk) status = reply.readInt32(&sum);
    if (status != ovix::kOk || sum != 42) {
      state.SkipWithError("the call failed");
      break;
    }
  }
}
BENCHMARK(BM_CallWrittenByHand)->UseRealTime();

// The same call through the proxy generated from bench.ovi.
void BM_CallThroughGeneratedProxy(benchmark::State& state) {
  bench::BenchPlatform platform(1, /*adder=*/true);
  auto manager = ovix::ServiceManager::connect(platform.socket());
  bench::IAdderProxy adder(manager->lookupService(ovix::String16("bench.adder")));
  for (auto _ : state) {
    int32_t sum = 0;
    if (adder.add(2, 40, &sum) != ovix::kOk || sum != 42) {
      state.SkipWithError("the call failed");
      break;
    }
  }
}
BENCHMARK(BM_CallThroughGeneratedProxy)->UseRealTime();

// The client's object that bench.caller calls: counts the one-way calls, answers the others.
class Counted : public ovix::LocalBinder {
 public:
  Counted() : LocalBinder(ovix::String16("bench.IListener")) {}
  void waitFor(int64_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return calls_ >= count; });
  }

 protected:
  ovix::status_t onTransaction(uint32_t code, const ovix::Parcel&, ovix::Parcel*,
                               uint32_t) override {
    if (code == 1) {
      std::lock_guard lock(mutex_);
      if (++calls_ % kOneWayBatch == 0) arrived_.notify_all();
    }
    return ovix::kOk;
  }

 public:
  static constexpr int64_t kOneWayBatch = 256;

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int64_t calls_ = 0;
};

// Hands bench.caller `listener` to call back; false when it cannot.
bool subscribe(const ovix::sp<ovix::IBinder>& caller, const ovix::sp<ovix::IBinder>& listener) {
  ovix::Parcel request, reply;
  return request.writeStrongBinder(listener) == ovix::kOk &&
         caller->sendTransaction(1, request, &reply) == ovix::kOk;
}

// A host's one-way calls to a client's object, served on the client's object thread: the time
// of a batch of kOneWayBatch, asked for by one call (report.py gives the time of one call).
void BM_OneWayCallsToAClientsObject(benchmark::State& state) {
  bench::BenchPlatform platform(1, /*adder=*/true);
  auto manager = ovix::ServiceManager::connect(platform.socket());
  ovix::sp<ovix::IBinder> caller = manager->lookupService(ovix::String16("bench.caller"));
  const ovix::sp<Counted> listener(new Counted());
  ovix::Parcel batch, reply;
  if (!subscribe(caller, listener) || batch.writeInt32(Counted::kOneWayBatch) != ovix::kOk) {
    state.SkipWithError("cannot subscribe");
    return;
  }
  int64_t asked = 0;
  for (auto _ : state) {
    if (caller->sendTransaction(2, batch, &reply) != ovix::kOk) {
      state.SkipWithError("the calls failed");
      break;
    }
    listener->waitFor(asked += Counted::kOneWayBatch);
  }
}
BENCHMARK(BM_OneWayCallsToAClientsObject)->UseRealTime();

// A call whose host calls the caller's object back, two-way, from inside it; and, to weigh it
// against, two plain calls.
void BM_CallBackInsideACall(benchmark::State& state) {
  bench::BenchPlatform platform(1, /*adder=*/true);
  auto manager = ovix::ServiceManager::connect(platform.socket());
  ovix::sp<ovix::IBinder> caller = manager->lookupService(ovix::String16("bench.caller"));
  ovix::Parcel none, reply;
  if (!subscribe(caller, ovix::sp<ovix::IBinder>(new Counted()))) {
    state.SkipWithError("cannot subscribe");
    return;
  }
  for (auto _ : state) {
    if (caller->sendTransaction(3, none, &reply) != ovix::kOk) {
      state.SkipWithError("the call failed");
      break;
    }
  }
}
BENCHMARK(BM_CallBackInsideACall)->UseRealTime();

void BM_TwoPlainCalls(benchmark::State& state) {
  bench::BenchPlatform platform(1, /*adder=*/true);
  auto manager = ovix::ServiceManager::connect(platform.socket());
  ovix::sp<ovix::IBinder> caller = manager->lookupService(ovix::String16("bench.caller"));
  ovix::Parcel none, reply;
  for (auto _ : state) {
    // Code 3 without a listener: answered at once, the same work for the host as any call.
    if (caller->sendTransaction(3, none, &reply) != ovix::kDeadObject ||
        caller->sendTransaction(3, none, &reply) != ovix::kDeadObject) {
      state.SkipWithError("the calls failed");
      break;
    }
  }
}
BENCHMARK(BM_TwoPlainCalls)->UseRealTime();

// A lookup of a service whose host this client is already connected to: one round trip to the
// manager, no descriptor passed. A reference held outside the loop keeps the connection open.
void BM_OvixLookup(benchmark::State& state) {
  bench::BenchPlatform platform(2);
  auto manager = ovix::ServiceManager::connect(platform.socket());
  ovix::sp<ovix::IBinder> held = manager->lookupService(ovix::String16("svc.00001"));
  const ovix::String16 name("svc.00000");
  for (auto _ : state) {
    ovix::sp<ovix::IBinder> service = manager->lookupService(name);
    if (!service || !held) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
}
BENCHMARK(BM_OvixLookup)->UseRealTime();

int ownDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// What a client holding 10,000 references to the services of one host keeps open: its manager
// connection and one connection to the host.
void BM_ClientDescriptors(benchmark::State& state) {
  bench::BenchPlatform platform(10);
  for (auto _ : state) {
    const int before = ownDescriptors();
    auto manager = ovix::ServiceManager::connect(platform.socket());
    std::vector<ovix::sp<ovix::IBinder>> references;
    for (int i = 0; i < 10000; ++i) {
      const std::string name = bench::BenchPlatform::serviceName(i % 10);
      references.push_back(manager->lookupService(ovix::String16(name.c_str())));
    }
    state.counters["descriptors"] = ownDescriptors() - before;
    state.counters["hosts"] = 1;
  }
}
BENCHMARK(BM_ClientDescriptors)->Iterations(1)->UseRealTime();

}  // namespace
