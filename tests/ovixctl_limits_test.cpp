// ovixctl's time limit, the whole command's: against services slow to answer, and against a
// manager that the trust rule accepts but that plays for time.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "frame.h"
#include "harness.h"
#include "manager_protocol.h"
#include "socket.h"

namespace e2e {
namespace {

using namespace ovix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Result ovixctl(const Platform& platform, std::vector<std::string> args) {
  args.insert(args.begin(), binaryPath("ovixctl"));
  return run(args, platform.env());
}

TEST(OvixctlTimeLimits, EndEachCommandSoonAfterTheLimitWithTimedOut) {
  Platform platform;
  platform.startStub({"--delay", "1000", "slow=x.ISlow", "slow.b=x", "slow.c=x", "slow.d=x"});
  platform.startStub({"--delay", "250", "lag.a=x", "lag.b=x", "lag.c=x", "lag.d=x"});
  platform.startStub({"m.quick=x.IQ"});
  // A listener that takes no connection: its backlog (of none) is full.
  const std::string stopped = platform.folder() + "/stopped";
  UniqueFd listener = ovix::listenSeqpacket(stopped);
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  UniqueFd queued = ovix::connectSeqpacket(stopped, nullptr, /*nonBlocking=*/true);
  const struct {
    std::vector<std::string> args;
    std::string out, err;
    int status;
    std::string shows;  // what the output also holds
  } cases[] = {
      {{"call", "slow", "1"}, "", "ovixctl: call slow: timed out\n", 1, ""},
      {{"ping", "slow"}, "", "ovixctl: ping slow: timed out\n", 1, ""},
      {{"status", "slow"},
       "name:        slow\ninterface:   -\n",
       "ovixctl: status slow: timed out\n",
       1,
       "\nhost_names:  slow slow.b slow.c slow.d\n"},
      // The hosts share the limit, each once for all its names, in the order of their first
      // names: the quick one still answers when the one before it has used up its part.
      {{"list"}, "NAME     INTERFACE", "ovixctl: list: lag.a: timed out\n", 1, "\nm.quick  x.IQ  "},
      {{"wait", "slow", "never"}, "", "ovixctl: wait: timed out; not registered: never\n", 1, ""},
      {{"--address", stopped, "status", "slow"},
       "",
       "ovixctl: no service manager: " + stopped +
           ": timed out waiting for the listener to take the connection\n",
       1,
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--timeout", "0.4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto started = Clock::now();
    const Result result = ovixctl(platform, args);
    const auto took = Clock::now() - started;
    EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);  // the start of what it printed
    EXPECT_NE(result.out.find(c.shows), std::string::npos) << result.out;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    // A limit is kept, not waited past: a generous bound for a shared machine.
    EXPECT_GE(took, std::chrono::milliseconds(400)) << c.err;
    EXPECT_LT(took, std::chrono::milliseconds(1400)) << c.err;
  }
}

// A manager that answers each list page just inside any limit for one request, with one name and
// "more" each time, and queues a registration of the awaited name before every answer that it is
// not registered.
class StallingManager {
 public:
  explicit StallingManager(const std::string& path) : listener_(listenSeqpacket(path)) {
    accepting_ = std::thread([this] { accept(); });
  }
  ~StallingManager() {
    stop_ = true;
    accepting_.join();
    std::lock_guard lock(mutex_);
    for (UniqueFd& fd : connections_) ::shutdown(fd.get(), SHUT_RDWR);
    for (std::thread& thread : serving_) thread.join();
  }

 private:
  void accept() {
    while (!stop_) {
      pollfd ready{listener_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 20) != 1) continue;
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      wire::FrameHeader greeting;
      greeting.kind = wire::FrameKind::kGreeting;
      if (!fd.valid() || wire::sendFrame(fd.get(), greeting, Parcel()) != kOk) continue;
      std::lock_guard lock(mutex_);
      const int socket = connections_.emplace_back(std::move(fd)).get();
      serving_.emplace_back([this, socket] { serve(socket); });
    }
  }

  void serve(int fd) {
    for (uint32_t page = 1;; ++page) {
      wire::Frame request;
      if (wire::receiveFrame(fd, &request) != kOk) return;
      wire::FrameHeader answer;
      answer.kind = wire::FrameKind::kReply;
      answer.code = request.header.code;
      Parcel reply;
      String16 name;
      ParcelReader in(request.payload);
      discard(in.readString16(&name), "a list's first page names none");
      const uint64_t host = page;  // a new host for every name: each would get a limit of its own
      if (answer.code == manager::kWatch) {
        std::lock_guard lock(mutex_);
        watchers_.push_back(fd);
      } else if (answer.code == manager::kOwnerOf && name == String16("y")) {
        discard(manager::writeOwner(reply, 7, {}), "a small reply");
      } else if (answer.code == manager::kOwnerOf) {
        std::this_thread::sleep_for(300ms);
        Parcel event;
        discard(event.writeString16(String16("x")), "a small event");
        discard(manager::writeOwner(event, 7, {}), "a small event");
        discard(manager::writeUint64(event, 0), "a small event");
        wire::FrameHeader registered;
        registered.kind = wire::FrameKind::kEvent;
        registered.code = manager::kRegistered;
        std::lock_guard lock(mutex_);
        for (const int watcher : watchers_) {
          discard(wire::sendFrame(watcher, registered, event), "a watcher that left");
        }
        answer.status = kNameNotFound;
      } else if (answer.code == manager::kListOwners) {
        std::this_thread::sleep_for(300ms);
        discard(reply.writeInt32(1), "a small page");
        discard(reply.writeString16(String16(("n" + std::to_string(page + 1000)).c_str())),
                "a small page");
        discard(manager::writeOwner(reply, host, {}), "a small page");
        discard(reply.writeInt32(1), "a small page");
      } else {
        answer.status = kNameNotFound;
      }
      if (wire::sendFrame(fd, answer, reply) != kOk) return;
    }
  }

  UniqueFd listener_;
  std::atomic<bool> stop_ = false;
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<UniqueFd> connections_;
  std::vector<int> watchers_;
  std::vector<std::thread> serving_;
};

TEST(OvixctlTimeLimits, HoldForTheWholeCommandAgainstAManagerThatPlaysForTime) {
  TempDir dir;
  const std::string socket = dir.path() + "/manager";
  StallingManager manager(socket);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"wait", "x"}, "ovixctl: wait: timed out; not registered: x\n"},
      {{"list"}, "ovixctl: list: timed out\n"},
      {{"status", "y"}, "ovixctl: status y: timed out\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {binaryPath("ovixctl"), "--address", socket, "--timeout", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto started = std::chrono::steady_clock::now();
    const Result result = run(args);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 1);
    // The limit is the whole command's: a generous bound for a shared or emulated machine, far
    // below the many seconds each would take with a limit for each request.
    EXPECT_GE(took, 1s) << c.err;
    EXPECT_LT(took, 2500ms) << c.err;
  }
}

}  // namespace
}  // namespace e2e
