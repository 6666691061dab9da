/*
 * Mounts a one-file FUSE file system in a private mount namespace and serves it from a forked
 * child that reads and answers the kernel's requests straight from /dev/fuse. The constructor
 * opens the device, unshares mounts, mounts, makes a pipe and forks; from then on the child alone
 * holds the connection, and the parent keeps only the pipe's read end. For each request it leaves
 * unanswered, serve() writes one byte into the pipe, and waiting() adds those bytes up. stop()
 * kills the daemon and detaches the mount.
 */
#include "waiting_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

// The root's node id comes from the protocol; the one file takes the next id, 2.
constexpr uint64_t kRoot = FUSE_ROOT_ID;
constexpr uint64_t kFile = 2;
// However a test goes, the daemon ends by then, and every wait with it.
constexpr unsigned kMostSeconds = 120;

// Header and body go out in one write through a stack buffer, so `size` must stay within 256.
// `error` is a negative errno, sent with no body.
void reply(int fuse, uint64_t unique, const void* body, size_t size, int error = 0) {
  char out[sizeof(fuse_out_header) + 256];
  fuse_out_header header{};
  header.len = static_cast<uint32_t>(sizeof header + size);
  header.error = error;
  header.unique = unique;
  std::memcpy(out, &header, sizeof header);
  if (size > 0) std::memcpy(out + sizeof header, body, size);
  [[maybe_unused]] ssize_t n = ::write(fuse, out, sizeof header + size);
}

fuse_attr attributes(uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  // The root is a directory, and any other node is a regular file that every user may read and
  // write.
  attr.mode = node == kRoot ? (S_IFDIR | 0755) : (S_IFREG | 0666);
  attr.nlink = 1;
  attr.blksize = 4096;
  return attr;
}

// The daemon: a forked child of a test process that may have threads, so it calls nothing that
// allocates or locks. What it does not know it refuses; what it keeps waiting it tells `held` of.
[[noreturn]] void serve(int fuse, int held) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(kMostSeconds);
  // Static, so the read buffer takes no room on the stack and needs no allocation in the child.
  static char in[FUSE_MIN_READ_BUFFER + 1024 * 1024];
  for (;;) {
    const ssize_t n = ::read(fuse, in, sizeof in);
    if (n < 0 && errno == EINTR) continue;
    // A failed or short read, as after the mount goes away, ends the daemon with _exit, which runs
    // no handlers.
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) ::_exit(0);
    fuse_in_header header;
    std::memcpy(&header, in, sizeof header);
    const char* name = in + sizeof header;
    fuse_init_out init{};
    fuse_entry_out entry{};
    fuse_attr_out attr{};
    fuse_open_out open{};
    switch (header.opcode) {
      case FUSE_INIT:
        init.major = FUSE_KERNEL_VERSION;
        init.minor = 31;
        reply(fuse, header.unique, &init, sizeof init);
        break;
      case FUSE_LOOKUP:
        entry.nodeid = kFile;
        entry.attr = attributes(kFile);
        // Only the name "f" is found; any other lookup gets ENOENT with no body.
        reply(fuse, header.unique, &entry, std::strcmp(name, "f") == 0 ? sizeof entry : 0,
              std::strcmp(name, "f") == 0 ? 0 : -ENOENT);
        break;
      case FUSE_GETATTR:
      case FUSE_FLUSH:
        // These get no reply, so the caller's request stays pending; the byte tells the test one
        // more is held. A GETATTR of the root is still answered.
        if (header.opcode == FUSE_FLUSH || header.nodeid == kFile) {
          [[maybe_unused]] ssize_t w = ::write(held, "w", 1);
          break;
        }
        attr.attr = attributes(header.nodeid);
        reply(fuse, header.unique, &attr, sizeof attr);
        break;
      case FUSE_OPEN:
      case FUSE_OPENDIR:
        reply(fuse, header.unique, &open, sizeof open);
        break;
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_ACCESS:
        reply(fuse, header.unique, nullptr, 0);
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;  // no answer is expected
      default:
        reply(fuse, header.unique, nullptr, 0, -ENOSYS);
    }
  }
}

}  // namespace

WaitingFile::WaitingFile(const std::string& folder) {
  mountPoint_ = folder + "/waiting";
  file_ = mountPoint_ + "/f";
  // O_CLOEXEC keeps programs started from this process from inheriting the device.
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    unavailable_ = std::string("/dev/fuse: ") + std::strerror(errno);
    return;
  }
  // The mount is this process's own, and its children's: it never shows elsewhere, and goes
  // with them.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mkdir(mountPoint_.c_str(), 0755) != 0) {
    unavailable_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
    ::close(fuse);
    return;
  }
  // fd names the connection that serves the mount, rootmode is the root's octal file type (a
  // directory), and allow_other lets any user in.
  const std::string options =
      "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (::mount("ovix-test", mountPoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    unavailable_ = std::string("cannot mount FUSE: ") + std::strerror(errno);
    ::close(fuse);
    return;
  }
  int held[2];
  if (::pipe2(held, O_CLOEXEC) != 0) {
    unavailable_ = std::string("pipe: ") + std::strerror(errno);
    ::close(fuse);
    return;
  }
  daemon_ = ::fork();
  if (daemon_ == 0) {
    ::close(held[0]);
    // serve() never returns, so the child never runs the code below.
    serve(fuse, held[1]);
  }
  // Only the daemon holds the connection from now on: when it ends, so does every wait.
  ::close(fuse);
  ::close(held[1]);
  held_ = held[0];
  // held_ is already set here, so stop() closes it and removes the mount.
  if (daemon_ < 0) {
    unavailable_ = std::string("fork: ") + std::strerror(errno);
    stop();
  }
}

int WaitingFile::waiting(int least, int timeoutMs) {
  // Time is counted in 10 ms poll steps, not by a clock: a timeoutMs of 25 gives polls at 0, 10
  // and 20. count_ is never reset, so it keeps growing across calls.
  for (int waited = 0; held_ >= 0 && count_ < least && waited < timeoutMs; waited += 10) {
    pollfd p{held_, POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) {
      char bytes[64];
      const ssize_t n = ::read(held_, bytes, sizeof bytes);
      if (n > 0) count_ += static_cast<int>(n);
    }
  }
  return count_;
}

void WaitingFile::stop() {
  if (daemon_ > 0) {
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, nullptr, 0);
    // Cleared so that a later stop(), such as the destructor's, kills nothing again.
    daemon_ = -1;
  }
  if (held_ >= 0) ::close(held_);
  held_ = -1;
  // MNT_DETACH lets the unmount go through even while descriptors of the file are still open.
  if (!mountPoint_.empty()) {
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    ::rmdir(mountPoint_.c_str());
  }
}

}  // namespace e2e
