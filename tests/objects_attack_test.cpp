// Objects on connections, attacked by another local user: each attack runs as the real uid 65534,
// a raw peer that writes its own frames, against root's host, and root must be served within a
// second meanwhile.
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ovix/binder.h>
#include <ovix/service_manager.h>

#include "wire/coding.h"
#include "wire/frame.h"
#include "harness.h"
#include "other_user.h"

namespace e2e {
namespace {

using namespace ovix;
using namespace std::chrono_literals;

constexpr const char* kNeedsRoot = "needs root to act as another user";

// A transaction to `handle` carrying `entries` (kind, handle) after an int32 0, and its table.
status_t sendObjects(int fd, uint32_t code, uint32_t handle,
                     const std::vector<std::pair<int32_t, uint32_t>>& entries, int32_t extra = 0) {
  Parcel payload;
  std::vector<uint32_t> offsets;
  for (const auto& [kind, object] : entries) {
    offsets.push_back(static_cast<uint32_t>(payload.dataSize()));
    if (payload.writeInt32(kind) != kOk || payload.writeUint32(object) != kOk) return kNoMemory;
  }
  if (payload.writeInt32(extra) != kOk) return kNoMemory;
  for (uint32_t offset : offsets) discard(payload.writeUint32(offset), "a small parcel");
  discard(payload.writeUint32(static_cast<uint32_t>(offsets.size())), "a small parcel");
  wire::FrameHeader header = request(code, handle);
  header.frameFlags = entries.empty() ? 0 : wire::kCarriesObjects;
  return wire::sendFrame(fd, header, payload);
}

// The next frame that is not a release, within `timeoutMs`: its header, or a frame of status
// kDeadObject when the host cut us off.
wire::FrameHeader nextFrame(int fd, int timeoutMs = 2000) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    wire::Frame frame;
    if (::poll(&p, 1, timeoutMs) != 1 || wire::receiveFrame(fd, &frame) != kOk) {
      wire::FrameHeader gone;
      gone.status = kDeadObject;
      return gone;
    }
    if (frame.header.kind != wire::FrameKind::kRelease) return frame.header;
  }
}

class ObjectAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    ::chmod(platform_.folder().c_str(), 0755);
    host_ = start({binaryPath("ovix-test-objects-host")}, platform_.env(), true);
  }
  void TearDown() override {
    if (host_ > 0) {
      ::kill(host_, SIGKILL);
      waitFor(host_, 10);
    }
  }
  // Runs `attack` as the other user on a connection of its own to objects.test, whose handle it
  // is given; the test checks root is served while it says "attacking".
  std::string attack(const std::function<std::string(int fd, uint32_t handle,
                                                     ChildProcess::Link& link)>& body) {
    const std::string socket = platform_.socket();
    ChildProcess attacker(ChildProcess::kOtherUser, [&](ChildProcess::Link& link) {
      UniqueFd manager = greeted(socket);
      uint32_t handle = 0;
      uint64_t id = 0;
      UniqueFd connection = hostConnection(manager.get(), "objects.test", &handle, &id);
      if (!connection.valid()) return std::string("no connection");
      return body(connection.get(), handle, link);
    });
    const std::string said = attacker.next();
    if (said != "attacking") return "the attacker said: " + said + ", " + attacker.finish();
    const std::string served = rootServedWithin(platform_, "objects.echo", "objects.echo: [test.IEcho]", 1s);
    attacker.release();
    const std::string result = attacker.finish();
    return served.empty() ? result : served + result;
  }

  Platform platform_;
  pid_t host_ = -1;
};

// Listeners handed out without end: the host keeps 1,024 of one connection's and refuses the
// rest unserved; a forged handle of the host's own is refused; a release of an object never
// given cuts the sender off, and nobody else.
TEST_F(ObjectAttacks, ObjectsWithoutEndForgedHandlesAndForgedReleasesCostOnlyTheirSender) {
  EXPECT_EQ(attack([](int fd, uint32_t handle, ChildProcess::Link& link) -> std::string {
              uint32_t kept = 0;
              for (uint32_t i = 0; i < 1100; ++i) {
                if (sendObjects(fd, 1, handle, {{kSenderObjectKind, 0x80000000 + i}}) != kOk) {
                  return "send failed at " + std::to_string(i);
                }
                const wire::FrameHeader reply = nextFrame(fd);
                if (reply.status == kOk) ++kept;
                if (reply.status != kOk && reply.status != kLimitExceeded) {
                  return "subscription " + std::to_string(i) + ": " + statusName(reply.status);
                }
              }
              if (kept != 1024) return "kept " + std::to_string(kept);
              // The host's own objects by numbers it never gave (its services' it gave to all).
              for (uint32_t forged : {0x80000000u, 0u, 0xFFFFFFFFu}) {
                if (sendObjects(fd, 6, handle, {{kReceiverObjectKind, forged}}) != kOk ||
                    nextFrame(fd).status != kBadValue) {
                  return "a forged handle was taken: " + std::to_string(forged);
                }
              }
              link.say("attacking");
              link.awaitRelease();
              wire::FrameHeader release;
              release.kind = wire::FrameKind::kRelease;
              release.handle = 0x80001234;
              release.code = 1;
              if (wire::sendFrame(fd, release, Parcel()) != kOk) return "release not sent";
              return nextFrame(fd).status == kDeadObject ? "" : "not cut off";
            }),
            "");
}

// A call back that is never answered, and calls back answered with calls without end: the host
// serves root meanwhile, gives the first up by its limit (cutting the caller off), and refuses a
// fifth call back waiting at once for one user.
TEST_F(ObjectAttacks, CallBacksNeverAnsweredOrNestedWithoutEndFreezeNobody) {
  EXPECT_EQ(attack([](int fd, uint32_t handle, ChildProcess::Link& link) -> std::string {
              // Nested: every call back is answered with a new call, until one is refused.
              int depth = 0;
              if (sendObjects(fd, 3, handle, {{kSenderObjectKind, 0x80000000}}, 1) != kOk) {
                return "not sent";
              }
              wire::FrameHeader next;
              while ((next = nextFrame(fd)).kind == wire::FrameKind::kTransaction) {
                ++depth;
                if (sendObjects(fd, 3, handle, {{kSenderObjectKind, 0x80000000}}, 1) != kOk) {
                  return "not sent";
                }
              }
              if (next.status != kLimitExceeded || depth != 4) {
                return "depth " + std::to_string(depth) + ", then " + statusName(next.status);
              }
              // Each call back waiting on the host gets its answer, and each call its own.
              for (int i = 0; i < depth; ++i) {
                wire::FrameHeader answer;
                answer.kind = wire::FrameKind::kReply;
                answer.handle = 0x80000000;
                answer.code = 2;
                Parcel value;
                discard(value.writeInt32(i), "a small parcel");
                if (wire::sendFrame(fd, answer, value) != kOk) return "answer not sent";
                if (nextFrame(fd).status != kOk) return "unwound wrong at " + std::to_string(i);
              }
              // Never answered: the host waits two seconds and serves root meanwhile.
              if (sendObjects(fd, 3, handle, {{kSenderObjectKind, 0x80000000}}, 1) != kOk ||
                  nextFrame(fd).kind != wire::FrameKind::kTransaction) {
                return "no call back";
              }
              link.say("attacking");
              link.awaitRelease();
              return nextFrame(fd, 5000).status == kDeadObject ? "" : "not cut off";
            }),
            "");
}

// Root's listener answers slowly.
class SlowListener : public LocalBinder {
 public:
  SlowListener() : LocalBinder(String16("test.IListener")) {}
  std::atomic<bool> called{false};

 protected:
  status_t onTransaction(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
    called = true;
    std::this_thread::sleep_for(500ms);
    return reply->writeInt32(1);
  }
};

// Root's call back is waiting when another user's call back starts on top of it and is never
// answered: once root's listener has answered, the other user's wait is cut short and its client
// cut off, so root's call returns soon after its answer, not at the other's limit.
TEST_F(ObjectAttacks, ACallBackMadeOnTopOfRootsCannotHoldRootsCallBack) {
  const std::string socket = platform_.socket();
  ChildProcess attacker(ChildProcess::kOtherUser, [&](ChildProcess::Link& link) -> std::string {
    UniqueFd manager = greeted(socket);
    uint32_t handle = 0;
    uint64_t id = 0;
    UniqueFd fd = hostConnection(manager.get(), "objects.test", &handle, &id);
    if (!fd.valid()) return "no connection";
    link.say("ready");
    link.awaitRelease();
    if (sendObjects(fd.get(), 3, handle, {{kSenderObjectKind, 0x80000000}}, 1) != kOk ||
        nextFrame(fd.get()).kind != wire::FrameKind::kTransaction) {
      return "no call back";
    }
    link.say("called back");
    return nextFrame(fd.get(), 5000).status == kDeadObject ? "" : "not cut off";
  });
  ASSERT_EQ(attacker.next(), "ready");
  sp<IBinder> service =
      ServiceManager::connect(socket)->lookupService(String16("objects.test"));
  ASSERT_TRUE(service);
  const sp<SlowListener> listener(new SlowListener());
  status_t status = kUnknownError;
  std::chrono::milliseconds took{};
  std::thread root([&] {
    Parcel request;
    Parcel reply;
    discard(request.writeStrongBinder(listener), "a small parcel");
    discard(request.writeInt32(1), "a small parcel");
    const auto started = std::chrono::steady_clock::now();
    status = service->sendTransaction(3, request, &reply);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
  });
  while (!listener->called) std::this_thread::sleep_for(1ms);
  attacker.release();
  EXPECT_EQ(attacker.next(), "called back");
  root.join();
  EXPECT_EQ(status, kOk);
  EXPECT_LT(took, 1500ms) << "the other user's call back holds root's for its whole limit (2 s)";
  EXPECT_EQ(attacker.finish(), "");
}

}  // namespace
}  // namespace e2e
