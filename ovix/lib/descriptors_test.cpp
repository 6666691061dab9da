#include "descriptors.h"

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

#include "descriptor_reaper.h"
#include "frame.h"
#include "socket.h"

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

// Sends `bytes` (possibly none) with `fds` attached from `from`; false when the kernel refuses.
bool sendWith(int from, std::vector<int> fds, size_t bytes = 1, int flags = 0) {
  char byte = 'x';
  const iovec iov{&byte, bytes};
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

// Where the kernel cannot refuse descriptors, what a peer sends is disposed of by its kind: made
// harmless and closed at once when that cannot block, else handed to a closer thread and charged
// to the sender. None of these may block here; each nested TCP socket lingers an hour if closed
// as it is.
TEST(PeerDescriptors, AreDisposedOfByKindWithoutBlocking) {
  constexpr uid_t kSender = 4242;
  std::vector<UniqueFd> keep;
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
      {"a stream socket whose out-of-band byte carries one",
       [&] {
         int pair[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
         UniqueFd inner(pair[0]), sender(pair[1]);
         // A kernel without out-of-band data on Unix sockets takes it as an ordinary byte.
         if (!sendWith(sender.get(), {lingering(&keep).get()}, 1, MSG_OOB)) {
           EXPECT_TRUE(sendWith(sender.get(), {lingering(&keep).get()}));
         }
         keep.push_back(std::move(sender));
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
      {"a pipe", [] {
         int pipe[2];
         EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
         ::close(pipe[1]);
         return UniqueFd(pipe[0]);
       }},
      {"a memfd", [] { return UniqueFd(::memfd_create("peer", MFD_CLOEXEC)); }},
  };
  // Every closer thread is held up (each closing a lingering socket as it is), so that anything
  // handed to one stays counted until the end.
  std::vector<UniqueFd> blockers;
  for (int i = 0; i < 4; ++i) closeSoon(lingering(&blockers), kSender + 1);
  for (const auto& c : cases) {
    UniqueFd fd = c.make();
    ASSERT_TRUE(fd.valid()) << c.kind;
    auto disposed = std::async(std::launch::async,
                               [&] { disposeOfPeerDescriptor(std::move(fd), kSender); });
    // It takes milliseconds; a close that waits out a linger takes the hour.
    if (disposed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << c.kind << ": blocked";
      keep.clear();  // their peers go, and the lingering close ends
    }
    disposed.wait();
    // Closed here: nothing was left to a closer thread (where it would wait the linger out).
    EXPECT_EQ(closesPendingFor(kSender), 0u) << c.kind;
  }
  blockers.clear();  // their peers go: the lingering closes end
  EXPECT_TRUE(closedSoonEnough(5000));
}

}  // namespace
}  // namespace ovix
