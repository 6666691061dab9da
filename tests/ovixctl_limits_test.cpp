// ovixctl's time limit, the whole command's: against services slow to answer, and against a
// manager that the trust rule accepts but that plays for time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "wire/frame.h"
#include "harness.h"
#include "wire/manager_protocol.h"
#include "wire/socket.h"

namespace e2e {
namespace {

using namespace ovix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Result ovixctl(const Platform& platform, std::vector<std::string> args) {
  args.insert(args.begin(), binaryPath("ovixctl"));
  return run(args, platform.env());
}

// A name and its owner, as a list page and an event carry them.
void writeEntry(Parcel& parcel, const std::string& name, uint64_t host) {
  discard(parcel.writeString16(String16(name.c_str())), "a small parcel");
  discard(manager::writeOwner(parcel, host, {}), "a small parcel");
}

// A manager that plays for time, until `stop`: it answers each list page just inside any limit
// for one request, with one name (of a host of its own) and "more" each time, and queues a
// registration of the awaited name before every answer that it is not registered.
void stallingManager(int listener, const std::atomic<bool>& stop) {
  std::vector<UniqueFd> peers;
  int watcher = -1;
  for (uint32_t pages = 0; !stop;) {
    std::vector<pollfd> ready = {{listener, POLLIN, 0}};
    for (const UniqueFd& peer : peers) ready.push_back({peer.get(), POLLIN, 0});
    if (::poll(ready.data(), ready.size(), 20) <= 0) continue;
    wire::FrameHeader header;
    if (ready[0].revents) {
      peers.emplace_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      header.kind = wire::FrameKind::kGreeting;
      discard(wire::sendFrame(peers.back().get(), header, Parcel()), "a peer that left");
      continue;
    }
    const size_t i =
        std::find_if(ready.begin() + 1, ready.end(), [](auto& p) { return p.revents; }) -
        ready.begin();
    wire::Frame request;
    if (wire::receiveFrame(ready[i].fd, &request) != kOk) {
      peers.erase(peers.begin() + static_cast<ptrdiff_t>(i - 1));
      continue;
    }
    header = {wire::FrameKind::kReply, 0, 0, request.header.code, 0, kOk, 0};
    Parcel reply;
    String16 name;
    discard(ParcelReader(request.payload).readString16(&name), "a first page names none");
    if (header.code == manager::kWatch) {
      watcher = ready[i].fd;
    } else if (header.code == manager::kOwnerOf && name == String16("y")) {
      discard(manager::writeOwner(reply, 7, {}), "a small reply");
    } else if (header.code == manager::kListOwners) {
      std::this_thread::sleep_for(300ms);
      discard(reply.writeInt32(1), "a small page");
      ++pages;
      writeEntry(reply, "n" + std::to_string(1000 + pages), pages);
      discard(reply.writeInt32(1), "a small page");
    } else {
      std::this_thread::sleep_for(300ms);
      Parcel event;
      writeEntry(event, "x", 7);
      discard(manager::writeUint64(event, 0), "a small event");
      const wire::FrameHeader registered{
          wire::FrameKind::kEvent, 0, 0, manager::kRegistered, 0, 0, 0};
      discard(wire::sendFrame(watcher, registered, event), "a watcher that left");
      header.status = kNameNotFound;
    }
    discard(wire::sendFrame(ready[i].fd, header, reply), "a peer that left");
  }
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
  const std::string stalling = platform.folder() + "/stalling";
  UniqueFd stallingListener = listenSeqpacket(stalling);
  std::atomic<bool> stop = false;
  std::thread manager(stallingManager, stallingListener.get(), std::cref(stop));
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
      // names: the quick one still answers when the one before it has used up its share.
      {{"list"}, "NAME     INTERFACE", "ovixctl: list: lag.a: timed out\n", 1, "\nm.quick  x.IQ  "},
      {{"wait", "slow", "never"}, "", "ovixctl: wait: timed out; not registered: never\n", 1, ""},
      {{"--address", stopped, "status", "slow"},
       "",
       "ovixctl: no service manager: " + stopped +
           ": timed out waiting for the listener to take the connection\n",
       1,
       ""},
      {{"--address", stopped, "monitor"},
       "",
       "ovixctl: no service manager: " + stopped +
           ": timed out waiting for the listener to take the connection\n",
       1,
       ""},
      // The limit is the whole command's, whatever the manager does.
      {{"--address", stalling, "wait", "x"},
       "",
       "ovixctl: wait: timed out; not registered: x\n",
       1,
       ""},
      {{"--address", stalling, "list"}, "", "ovixctl: list: timed out\n", 1, ""},
      {{"--address", stalling, "status", "y"}, "", "ovixctl: status y: timed out\n", 1, ""},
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
  stop = true;
  manager.join();
}

}  // namespace
}  // namespace e2e
