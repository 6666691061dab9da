// The service manager's handling of what a peer sends: a real server on a socket in a temporary
// folder, fed one message per input, framed or raw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "wire/frame.h"
#include "log.h"
#include "server.h"
#include "wire/socket.h"

namespace {

struct Harness {
  std::string folder;
  std::string path;
  ovix::servicemanager::Server* server = nullptr;
  ovix::UniqueFd client;

  Harness() {
    char templ[] = "/tmp/ovix-fuzz.XXXXXX";
    folder = ::mkdtemp(templ);
    path = folder + "/sm";
    ovix::servicemanager::Limits limits;
    limits.names = 4096;
    server = new ovix::servicemanager::Server(ovix::listenSeqpacket(path), -1, limits, {});
  }

  ~Harness() {
    client.reset();
    delete server;
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
  }

  void connectIfNeeded() {
    if (client.valid()) return;
    client = ovix::connectSeqpacket(path);
    server->poll(0);
  }

  // Reads what the server answered, closing every descriptor that came with it; drops the
  // connection when the server has.
  void drain() {
    for (;;) {
      char buffer[70 * 1024];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
      iovec iov{buffer, sizeof buffer};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(client.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); n >= 0 && c; c = CMSG_NXTHDR(&message, c)) {
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          ::close(fd);
        }
      }
      if (n == 0 || (n < 0 && errno != EAGAIN)) client.reset();
      if (n <= 0) return;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness instance;  // removes its folder at exit
  Harness* harness = &instance;
  harness->connectIfNeeded();
  if (size > 0 && data[0] % 8 != 0) {
    // A well-formed frame around the input: the request handlers see arbitrary payloads.
    ovix::wire::FrameHeader header;
    header.code = data[0] % 8;  // register, lookup, list, connect, owner, watch, list owners
    ovix::Parcel payload;
    if (payload.setData(data + 1, size - 1) != ovix::kOk) return 0;
    ovix::discard(ovix::wire::sendFrame(harness->client.get(), header, payload, -1, true),
                  "an input that does not fit in the socket is simply not sent");
  } else {
    ::send(harness->client.get(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  for (int i = 0; i < 4; ++i) harness->server->poll(0);
  harness->drain();
  return 0;
}
