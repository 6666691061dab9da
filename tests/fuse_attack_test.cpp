// Where the kernel cannot refuse descriptors, another user hands the manager and a root host a
// file of a FUSE mount whose daemon answers neither fstat nor close: neither may wait for it, and
// what the user's files keep waiting stays within its share.
#include <chrono>
#include <memory>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "wire/descriptor_reaper.h"
#include "wire/descriptors.h"
#include "harness.h"
#include "wire/manager_protocol.h"
#include "other_user.h"
#include "wire/socket.h"
#include "waiting_file.h"

namespace e2e {
namespace {

using namespace ovix;
using namespace std::chrono_literals;

// Until `fd`'s peer hangs up on it (within 10 s): true when it did.
bool hungUpOn(int fd) {
  for (int i = 0; i < 100; ++i) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 100) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) return true;
  }
  return false;
}

TEST(Attacks, AFileWhoseStatAndCloseWaitStallsNoServingThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!peersMayPassDescriptors()) GTEST_SKIP() << "the kernel refuses every peer's descriptors";
  Platform platform;
  ::chmod(platform.folder().c_str(), 0755);
  const pid_t host = platform.startStub({"svc=s.ISvc"});
  const std::string socket = platform.socket();
  const int managerBefore = settledDescriptorCount(platform.managerPid());
  const int hostBefore = settledDescriptorCount(host);
  // Ends after the file system: its last close of the file waits for it, even when killed.
  std::unique_ptr<ChildProcess> attacker;
  WaitingFile file(platform.folder());
  if (!file.unavailable().empty()) GTEST_SKIP() << file.unavailable();
  attacker =
      std::make_unique<ChildProcess>(ChildProcess::kOtherUser, [&](ChildProcess::Link& link) {
        const UniqueFd waiting(::open(file.path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!waiting.valid()) return std::string("cannot open the file");
        const int f = waiting.get();
        // Attached to a lookup, and to a transaction on a connection to the host.
        UniqueFd peer = greeted(socket), manager = greeted(socket);
        uint32_t handle = 0;
        uint64_t id = 0;
        UniqueFd client = hostConnection(manager.get(), "svc", &handle, &id);
        std::string fates =
            sendAttached(peer.get(), request(manager::kLookupService), named("svc"), f);
        fates += " " + sendAttached(client.get(), request(1, handle), Parcel(), f);
        // Behind an answer left unread, four messages of 253 copies each, and the connection
        // closed: the manager drops it with all that in its queue.
        UniqueFd dropped = greeted(socket);
        Parcel all;
        discard(all.writeNullString16(), "a tiny parcel");
        discard(wire::sendFrame(dropped.get(), request(manager::kListServices), all), "answered");
        std::vector<int> copies(253, f);
        char byte = 0;
        const iovec iov{&byte, 1};
        for (int i = 0; i < 4; ++i) {
          if (sendWithDescriptors(dropped.get(), &iov, 1, copies.data(), copies.size(), 0) < 0) {
            return std::string("cannot queue copies");
          }
        }
        dropped.reset();
        link.say(fates);
        // Then one on each new connection, each cut off for it, until the manager lets none in.
        int taken = 0;
        for (UniqueFd next; taken < 100 && (next = greeted(socket)).valid(); ++taken) {
          if (sendAttached(next.get(), request(manager::kLookupService), named("svc"), f) !=
                  "taken" ||
              !hungUpOn(next.get())) {
            return std::string("not taken and cut off");
          }
        }
        link.say(std::to_string(taken));
        link.awaitRelease();
        return std::string();
      });
  EXPECT_EQ(attacker->next(), "taken taken");
  // Their closes wait in FUSE's FLUSH, on closer threads: the manager and the host serve on.
  EXPECT_GE(file.waiting(2, 10000), 2);
  EXPECT_EQ(rootServedWithin(platform, "svc", "svc: [s.ISvc]", 1s), "");
  const std::string taken = attacker->next();
  EXPECT_LT(std::atoi(taken.c_str()), static_cast<int>(kClosesPerUser)) << taken << " taken";
  EXPECT_EQ(rootServedWithin(platform, "svc", "svc: [s.ISvc]", 1s), "");
  const auto started = std::chrono::steady_clock::now();
  platform.startStub({"new=n.INew"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a root host could not register";
  // What the user's files hold of the manager is its share, not the thousand copies it sent.
  EXPECT_LE(descriptorCount(platform.managerPid()),
            managerBefore + 1 + static_cast<int>(kClosesPerUser));
  file.stop();
  attacker->release();
  EXPECT_EQ(attacker->finish(), "");
  EXPECT_EQ(settledDescriptorCount(platform.managerPid()), managerBefore + 1) << "the new host's";
  EXPECT_EQ(settledDescriptorCount(host), hostBefore);
}

}  // namespace
}  // namespace e2e
