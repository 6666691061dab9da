/*
 * Helpers for end-to-end tests that play another local user against a host: raw manager
 * connections and hand-built frames, a forked child whose body reports through pipes, TCP sockets
 * whose close lingers, timed checks that root is still served, and a root-owned folder under /run.
 * A ChildProcess child writes lines to one pipe and blocks on a second until the parent calls
 * release(); the parent reads lines with next() and ends with finish(), which releases, drains
 * lines up to the child's marked result and reaps it. The result line is marked with a leading
 * '\x01' so next() can tell it from ordinary lines.
 */
#include "other_user.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wire/manager_connection.h"
#include "wire/manager_protocol.h"
#include "wire/socket.h"

namespace e2e {

using namespace ovix;
using Clock = std::chrono::steady_clock;

// Returns an empty UniqueFd unless the manager's greeting arrives on the new connection.
UniqueFd greeted(const std::string& socket) {
  UniqueFd fd = connectSeqpacket(socket);
  return wire::awaitGreeting(fd.get()) == kOk ? std::move(fd) : UniqueFd();
}

wire::FrameHeader request(uint32_t code, uint32_t handle, uint32_t flags) {
  wire::FrameHeader header;
  header.code = code;
  header.handle = handle;
  header.flags = flags;
  return header;
}

Parcel named(const char* name) {
  Parcel parcel;
  discard(parcel.writeString16(String16(name)), "a tiny parcel");
  return parcel;
}

// The lookup reply's payload holds the host's uint64 id, then the service's uint32 handle; the
// returned descriptor is the connection that came with the reply frame. Any failed step yields an
// empty UniqueFd.
UniqueFd hostConnection(int manager, const char* name, uint32_t* handle, uint64_t* host) {
  wire::Frame reply;
  if (wire::sendFrame(manager, request(manager::kLookupService), named(name)) != kOk ||
      wire::receiveFrame(manager, &reply, wire::Descriptors::kFromManager) != kOk) {
    return UniqueFd();
  }
  ParcelReader in(reply.payload);
  if (manager::readUint64(in, host) != kOk || in.readUint32(handle) != kOk) return UniqueFd();
  return reply.connection.release();
}

std::string sendAttached(int fd, const wire::FrameHeader& header, const Parcel& payload,
                         int descriptor) {
  const status_t status = wire::sendFrame(fd, header, payload, descriptor);
  // kPermissionDenied reads as "refused", kOk as "taken", and any other status by its name.
  return status == kPermissionDenied ? "refused" : status == kOk ? "taken" : statusName(status);
}

void ChildProcess::Link::say(const std::string& line) {
  const std::string text = line + "\n";
  // The trailing newline is what next() splits on; a failed write is ignored.
  [[maybe_unused]] ssize_t n = ::write(out_, text.data(), text.size());
}

void ChildProcess::Link::awaitRelease() {
  char byte;
  // Returns once the parent writes a byte or closes its end of the go pipe, which is what
  // release() does.
  [[maybe_unused]] ssize_t n = ::read(go_, &byte, 1);
}

ChildProcess::ChildProcess(User user, const std::function<std::string(Link&)>& body) {
  int lines[2], go[2];
  // `lines` carries text from child to parent and `go` carries the parent's release to the child;
  // both are close-on-exec so programs the child starts do not inherit them.
  if (::pipe2(lines, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(lines[0]);
    ::close(go[1]);
    if (user == kOtherUser) becomeOtherUser();
    Link link;
    link.out_ = lines[1];
    link.go_ = go[0];
    // The body's word is the last line, marked so that it cannot be mistaken for one it said,
    // with its own line ends kept apart.
    std::string result = body(link);
    // Line ends inside the result become '\x02' so it travels as one line, e.g. "a\nb" is sent as
    // "\x01a\x02b\n"; next() turns them back.
    std::replace(result.begin(), result.end(), '\n', '\x02');
    link.say("\x01" + result);
    // std::_Exit skips atexit handlers and static destructors copied from the parent, so the child
    // ends without running the parent's teardown.
    std::_Exit(0);
  }
  ::close(lines[1]);
  ::close(go[0]);
  // The parent keeps only the read end of `lines` and the write end of `go`.
  lines_.reset(lines[0]);
  go_.reset(go[1]);
}

ChildProcess::~ChildProcess() {
  // WNOHANG returns 0 while the child still runs; only then is it killed and reaped.
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The deadline is fixed once, so lines that arrive in pieces do not stretch the wait. "(silent)"
// means nothing complete arrived in time; "(ended)" means the result line was read or the pipe
// closed.
std::string ChildProcess::next(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // The marked line stores the result for finish() instead of being returned.
      if (!line.empty() && line[0] == '\x01') {
        result_ = line.substr(1);
        std::replace(result_.begin(), result_.end(), '\x02', '\n');
        return "(ended)";
      }
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{lines_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "(silent)";
    char chunk[4096];
    const ssize_t n = ::read(lines_.get(), chunk, sizeof chunk);
    if (n <= 0) return "(ended)";
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void ChildProcess::release() {
  go_.reset();
}

// With timeoutSeconds 10, each next() waits up to 10000 ms and waitFor up to 10 s; lines before
// the result are thrown away.
std::string ChildProcess::finish(int timeoutSeconds) {
  release();
  std::string line;
  while ((line = next(timeoutSeconds * 1000)) != "(ended)" && line != "(silent)") {
  }
  // A child that stays silent past the limit is stuck: it fails the test rather than hang it.
  const int status = line == "(silent)" ? -1 : waitFor(pid_, timeoutSeconds);
  // A negative status means the child did not end in time, so it is killed and reaped here.
  if (status < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Reset so the destructor does not wait on a child already reaped.
  pid_ = -1;
  if (status < 0) return "did not end within " + std::to_string(timeoutSeconds) + " s";
  if (status == 100) return "could not become uid 65534";
  if (status != 0) return "ended with status " + std::to_string(status) + " " + result_;
  return result_;
}

std::string asOtherUser(const std::function<std::string()>& body, int timeoutSeconds) {
  // The child ignores its link, and finish() releases it at once.
  ChildProcess child(ChildProcess::kOtherUser, [&](ChildProcess::Link&) { return body(); });
  return child.finish(timeoutSeconds);
}

// Binding to port 0 lets the kernel choose a port, which getsockname writes back into `address`
// for connect. Small buffers let the non-blocking sends fill both queues quickly; with SO_LINGER
// on, a close of the returned socket waits up to `seconds` for data that cannot drain. The
// accepted peer and the listener go into `peers` so they stay open.
UniqueFd lingeringTcp(int seconds, std::vector<UniqueFd>* peers) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return UniqueFd();
  }
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(tcp.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  if (::connect(tcp.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return UniqueFd();
  UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<char> chunk(65536, 'x');
  while (::send(tcp.get(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
  }
  const linger slowly{1, seconds};
  ::setsockopt(tcp.get(), SOL_SOCKET, SO_LINGER, &slowly, sizeof slowly);
  peers->push_back(std::move(peer));  // never read: the data can never all be taken
  peers->push_back(std::move(listener));
  return tcp;
}

UniqueFd lingeringNest(int seconds, std::vector<UniqueFd>* peers) {
  UniqueFd tcp = lingeringTcp(seconds, peers);
  int pair[2];
  if (!tcp.valid() || ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return UniqueFd();
  }
  UniqueFd nest(pair[0]), sender(pair[1]);
  char byte = 't';
  const iovec iov{&byte, 1};
  const int fd = tcp.get();
  // The TCP descriptor travels as ancillary data with the one byte; the local `tcp` closes on
  // return.
  if (ovix::sendWithDescriptors(sender.get(), &iov, 1, &fd, 1, 0) != 1) return UniqueFd();
  return nest;  // the TCP socket's one copy is in its queue now
}

// Polls every socket's readability every 50 ms for at most 200 rounds and stops once the readable
// count has stayed the same for 4 rounds running; `last` starts at SIZE_MAX so the first round
// never counts, making about 250 ms the shortest wait.
void waitUntilAnswered(const std::vector<UniqueFd>& sockets) {
  size_t last = SIZE_MAX;
  int still = 0;
  for (int round = 0; round < 200 && still < 4; ++round) {
    std::vector<pollfd> polls;
    for (const UniqueFd& socket : sockets) polls.push_back({socket.get(), POLLIN, 0});
    ::poll(polls.data(), polls.size(), 0);
    size_t readable = 0;
    for (const pollfd& p : polls) readable += (p.revents & POLLIN) != 0;
    still = readable == last ? still + 1 : 0;
    last = readable;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs tarvik's check, list and call for `service`, each timed; any that fails its test or takes
// longer than `most` adds a line, so an empty result means root was served. The call sends int32 7
// and expects 00000007 in the output.
std::string rootServedWithin(const Platform& platform, const std::string& service,
                             const std::string& listed, std::chrono::milliseconds most) {
  std::string wrong;
  const auto timed = [&](const std::vector<std::string>& args, const auto& good) {
    const auto started = Clock::now();
    Result result = platform.tarvik(args);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (!good(result) || took > most) {
      wrong += "tarvik " + args[0] + ": status " + std::to_string(result.status) + " in " +
               std::to_string(took.count()) + " ms: " + result.out + result.err + "\n";
    }
  };
  timed({"check", service},
        [&](const Result& r) { return r.out == "Service " + service + ": found\n"; });
  timed({"list"}, [&](const Result& r) { return r.out.find(listed) != std::string::npos; });
  timed({"call", service, "1", "i32", "7"}, [](const Result& r) {
    return r.status == 0 && r.out.find("00000007") != std::string::npos;
  });
  return wrong;
}

TrustedFolder::TrustedFolder() {
  // lstat does not follow a symlink; the folder is made only under a /run that is a real
  // root-owned directory writable by neither group nor others.
  struct stat run;
  if (::lstat("/run", &run) != 0 || !S_ISDIR(run.st_mode) || run.st_uid != 0 ||
      (run.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return;
  }
  char templ[] = "/run/ovix-test.XXXXXX";
  if (!::mkdtemp(templ) || ::chmod(templ, 0755) != 0) return;
  // top_ is set as soon as the folder exists so the destructor removes it even if making "own"
  // fails; path_ is set only when every step succeeded.
  top_ = templ;
  const std::string own = top_ + "/own";
  if (::mkdir(own.c_str(), 0755) != 0 || ::chown(own.c_str(), kOtherUid, kOtherUid) != 0) return;
  path_ = own;
}

TrustedFolder::~TrustedFolder() {
  // FTW_DEPTH removes entries before their folders and FTW_PHYS never follows symlinks.
  if (top_.empty()) return;
  ::nftw(
      top_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace e2e
