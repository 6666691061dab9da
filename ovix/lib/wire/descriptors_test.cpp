#include "wire/descriptors.h"

#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "wire/bounded_close.h"
#include "wire/descriptor_reaper.h"
#include "wire/frame.h"
#include "wire/socket.h"

namespace ovix {
namespace {

// A loopback TCP socket with unsent data its peer never reads and SO_LINGER of an hour: a close
// that does not disarm it first waits until the peer goes. `keep` holds the peer.
UniqueFd lingering(std::vector<UniqueFd>* keep) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(tcp.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  EXPECT_EQ(::connect(tcp.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<char> chunk(65536, 'x');
  while (::send(tcp.get(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
  }
  const linger hour{1, 3600};
  ::setsockopt(tcp.get(), SOL_SOCKET, SO_LINGER, &hour, sizeof hour);
  keep->push_back(std::move(peer));
  keep->push_back(std::move(listener));
  return tcp;
}

// Sends `bytes` (possibly none, at most 64 KiB) with `fds` attached from `from`; false when the
// kernel refuses.
bool sendWith(int from, std::vector<int> fds, size_t bytes = 1, int flags = 0) {
  static char payload[65536];
  const iovec iov{payload, bytes};
  return sendWithDescriptors(from, &iov, 1, fds.data(), fds.size(), flags) >= 0;
}

// A Unix datagram socket whose queue holds `inside`.
UniqueFd holding(std::vector<int> inside) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd outer(pair[0]), sender(pair[1]);
  EXPECT_TRUE(sendWith(sender.get(), std::move(inside)));
  return outer;
}

// A socket of `type` whose queue holds a lingering TCP socket, after `emptyFirst` empty messages.
UniqueFd nest(int type, std::vector<UniqueFd>* keep, int emptyFirst = 0) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd inner(pair[0]), sender(pair[1]);
  for (int i = 0; i < emptyFirst; ++i) EXPECT_TRUE(sendWith(sender.get(), {}, 0));
  UniqueFd tcp = lingering(keep);
  EXPECT_TRUE(sendWith(sender.get(), {tcp.get()}));
  if (type == SOCK_STREAM) keep->push_back(std::move(sender));  // a stream that stays open
  return inner;
}

// A Unix socket whose queue holds a lingering TCP socket: closed whole, it waits out the linger
// (an hour) in whichever thread closes it, until the TCP socket's peer in `keep` goes.
UniqueFd blocker(std::vector<UniqueFd>* keep) {
  return nest(SOCK_DGRAM, keep);
}

// Where the kernel cannot refuse descriptors, whatever a peer sends goes to a closer thread of its
// user's, charged to the user from the moment it is handed over until its close returns; the
// caller neither looks at it nor waits for it. One user whose closes block holds up its own
// queue, never another user's.
TEST(PeerDescriptors, AreClosedOnTheirSendersCloserChargedUntilTheCloseReturns) {
  constexpr uid_t kSender = 4242, kOther = 4343;
  std::vector<UniqueFd> keep, held;
  const auto listening = [&] {
    const std::string path = "/tmp/ovix-dispose-" + std::to_string(::getpid());
    ::unlink(path.c_str());
    UniqueFd listener = listenSeqpacket(path);
    UniqueFd client = connectSeqpacket(path);
    ::unlink(path.c_str());
    EXPECT_TRUE(sendWith(client.get(), {lingering(&keep).get()}));  // before the accept
    keep.push_back(std::move(client));
    return listener;
  };
  const struct {
    const char* kind;
    std::function<UniqueFd()> make;
  } cases[] = {
      {"a lingering TCP socket", [&] { return lingering(&keep); }},
      {"a datagram socket holding one", [&] { return nest(SOCK_DGRAM, &keep); }},
      {"a stream socket holding one", [&] { return nest(SOCK_STREAM, &keep); }},
      {"one behind empty messages", [&] { return nest(SOCK_SEQPACKET, &keep, 3); }},
      {"sockets nested eight deep around one",
       [&] {
         UniqueFd inner = nest(SOCK_DGRAM, &keep);
         for (int depth = 1; depth < 8; ++depth) inner = holding({inner.get()});
         return inner;
       }},
      {"a message of 253 memory devices",
       [] {
         std::vector<UniqueFd> devices;
         std::vector<int> fds;
         for (int i = 0; i < 253; ++i) {
           devices.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
           fds.push_back(devices.back().get());
         }
         return holding(fds);
       }},
      {"a listening socket whose waiting connection holds one", listening},
      {"a pipe",
       [] {
         int pipe[2];
         EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
         ::close(pipe[1]);
         return UniqueFd(pipe[0]);
       }},
      {"a memfd", [] { return UniqueFd(::memfd_create("peer", MFD_CLOEXEC)); }},
  };
  // The sender's closer is held up first, so that everything after it stays counted.
  disposeOfPeerDescriptor(blocker(&held), kSender);
  size_t handed = 1;
  for (const auto& c : cases) {
    UniqueFd fd = c.make();
    ASSERT_TRUE(fd.valid()) << c.kind;
    auto disposed =
        std::async(std::launch::async, [&] { disposeOfPeerDescriptor(std::move(fd), kSender); });
    if (disposed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << c.kind << ": the caller waited";
      held.clear();
      keep.clear();
    }
    disposed.wait();
    EXPECT_EQ(closesPendingFor(kSender), ++handed) << c.kind;
    // Another user's close goes through all the same.
    disposeOfPeerDescriptor(UniqueFd(::memfd_create("other", MFD_CLOEXEC)), kOther);
  }
  // At its share it is neither read nor let in.
  while (closesPendingFor(kSender) + 1 < kClosesPerUser) {
    disposeOfPeerDescriptor(UniqueFd(::memfd_create("more", MFD_CLOEXEC)), kSender);
  }
  EXPECT_TRUE(roomForClosesOf(kSender));
  disposeOfPeerDescriptor(UniqueFd(::memfd_create("last", MFD_CLOEXEC)), kSender);
  EXPECT_FALSE(roomForClosesOf(kSender));
  EXPECT_TRUE(roomForClosesOf(0));
  EXPECT_TRUE(roomForClosesOf(::geteuid()));
  for (int i = 0; i < 200 && closesPendingFor(kOther) > 0; ++i) ::usleep(10000);
  EXPECT_EQ(closesPendingFor(kOther), 0u);
  EXPECT_TRUE(roomForClosesOf(kOther));
  // While the room kept for everyone's closes is taken, nobody unprivileged is read, not even a
  // user who has none waiting: each read may bring a message's worth more.
  constexpr uid_t kThird = 4545;
  disposeOfPeerDescriptor(blocker(&held), kThird);
  while (closesPending() < kClosesInAll) {
    disposeOfPeerDescriptor(UniqueFd(::memfd_create("third", MFD_CLOEXEC)), kThird);
  }
  EXPECT_FALSE(roomForClosesOf(kOther));
  EXPECT_TRUE(roomForClosesOf(0));
  // With the nested lingering sockets' peers gone, every close returns; the TCP socket handed
  // over as it was is reset, not lingered, though its peer stays.
  keep.erase(keep.begin() + 2, keep.end());  // the first case's peer and listener stay
  held.clear();
  EXPECT_TRUE(closedSoonEnough(20000));
  EXPECT_EQ(closesPendingFor(kSender), 0u);
}

// A socket only we hold is closed where it goes, at once: emptied of what carries nothing, and
// closed without waiting on whatever its queue still holds, even a socket that lingers an hour,
// and even in a process started with the signal that cuts the close short ignored, as some
// launchers leave the real-time signals.
TEST(OwnedSockets, CloseAtOnceWhateverTheirQueueHolds) {
  std::signal(closeInterruptSignal(), SIG_IGN);
  std::vector<UniqueFd> keep;
  const struct {
    const char* queue;
    std::function<void(int)> fill;
  } cases[] = {
      {"nothing", [](int) {}},
      {"messages that carry nothing, some empty",
       [](int to) {
         for (size_t bytes : {0, 100, 0, 65536}) EXPECT_TRUE(sendWith(to, {}, bytes));
       }},
      {"a memfd behind empty messages",
       [](int to) {
         for (int i = 0; i < 3; ++i) EXPECT_TRUE(sendWith(to, {}, 0));
         EXPECT_TRUE(sendWith(to, {UniqueFd(::memfd_create("q", MFD_CLOEXEC)).get()}, 0));
       }},
      {"a socket whose own queue holds a lingering TCP socket",
       [&](int to) { EXPECT_TRUE(sendWith(to, {blocker(&keep).get()})); }},
      {"a lingering TCP socket behind more messages than are taken out",
       [&](int to) {
         for (int i = 0; i < 100; ++i) EXPECT_TRUE(sendWith(to, {}, 1, MSG_DONTWAIT));
         EXPECT_TRUE(sendWith(to, {lingering(&keep).get()}));
       }},
  };
  for (const auto& c : cases) {
    UniqueFd ours, theirs;
    ASSERT_EQ(makeSocketPair(&ours, &theirs), kOk);
    c.fill(theirs.get());
    auto closed = std::async(std::launch::async, [&] { OwnedSocket(std::move(ours)).reset(); });
    EXPECT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.queue;
    if (closed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) keep.clear();
    closed.wait();
    EXPECT_EQ(closesPending(), 0u) << c.queue << ": left to a closer";
    // Shut for reading and closed: the peer can add nothing.
    EXPECT_FALSE(sendWith(theirs.get(), {}, 1, MSG_DONTWAIT | MSG_NOSIGNAL)) << c.queue;
  }
}

}  // namespace
}  // namespace ovix
