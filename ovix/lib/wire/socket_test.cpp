#include "wire/socket.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "wire/waiting_connect.h"

namespace ovix {
namespace {

// A folder of its own for the sockets of one test.
struct Folder {
  std::string path;
  Folder() {
    char name[] = "/tmp/ovix-socket-test.XXXXXX";
    path = ::mkdtemp(name);
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

TEST(SocketErrors, KeepAbsentDeniedAndDisconnectedApart) {
  // On a connection, a peer that closes under a send is gone, whatever the errno says.
  for (int number : {EPIPE, ECONNRESET, ENOTCONN, ECONNREFUSED}) {
    EXPECT_EQ(statusFromErrno(number), kDeadObject) << number;
  }
  EXPECT_EQ(statusFromErrno(EACCES), kPermissionDenied);
  EXPECT_EQ(statusFromErrno(EMFILE), kNoResources);
  EXPECT_EQ(statusFromErrno(ENOTDIR), kUnknownError);

  // A connect, though, that finds nothing listening says "absent", with the path and the words.
  Folder folder;
  const std::string stale = folder.path + "/stale";
  listenSeqpacket(stale).reset();  // a socket file nobody accepts on
  ::close(::creat((folder.path + "/file").c_str(), 0644));
  const struct {
    std::string path;
    status_t status;
    int number;
    std::string words;
  } cases[] = {
      {folder.path + "/none", kNameNotFound, ENOENT, "No such file or directory"},
      {stale, kNameNotFound, ECONNREFUSED, "Connection refused"},
      {folder.path + "/file/sm", kUnknownError, ENOTDIR, "Not a directory"},
      {"", kBadValue, ENOENT, "No such file or directory"},
      {folder.path + "/" + std::string(120, 'x'), kBadValue, ENAMETOOLONG, "File name too long"},
  };
  for (const auto& c : cases) {
    PosixError error;
    EXPECT_FALSE(connectSeqpacket(c.path, &error).valid()) << c.path;
    EXPECT_EQ(error.status, c.status) << c.path;
    EXPECT_EQ(error.number, c.number) << c.path;
    EXPECT_EQ(error.message, c.path + ": " + c.words);
  }
  PosixError error;
  EXPECT_FALSE(listenSeqpacket(stale, &error).valid());
  EXPECT_EQ(error.message, stale + ": Address already in use");
}

// Where a crowd keeps a listener's backlog full, a non-blocking connect never gets in; a waiting
// one is let in when the listener takes a connection, and gives up by its limit otherwise.
TEST(WaitingConnect, GetsInWhenTheListenerTakesOneAndEndsByItsLimitOtherwise) {
  Folder folder;
  const std::string path = folder.path + "/sm";
  UniqueFd listener = listenSeqpacket(path);
  ASSERT_TRUE(listener.valid());
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  std::vector<UniqueFd> crowd;
  for (;;) {
    UniqueFd fd = connectSeqpacket(path, nullptr, /*nonBlocking=*/true);
    if (!fd.valid()) break;
    crowd.push_back(std::move(fd));
  }
  ASSERT_FALSE(crowd.empty());
  std::mutex mutex;
  std::condition_variable ended;
  int done = 0;
  const auto tell = [&] {
    std::lock_guard lock(mutex);
    ++done;
    ended.notify_all();
  };
  const auto waitForEnd = [&](int count) {
    std::unique_lock lock(mutex);
    return ended.wait_for(lock, std::chrono::seconds(10), [&] { return done == count; });
  };
  WaitingConnect waiting;
  ASSERT_TRUE(waiting.start(path, 100, tell));
  ASSERT_TRUE(waitForEnd(1));
  std::optional<UniqueFd> timedOut = waiting.take();
  ASSERT_TRUE(timedOut.has_value());
  EXPECT_FALSE(timedOut->valid());
  EXPECT_FALSE(waiting.take().has_value());  // taken once

  ASSERT_TRUE(waiting.start(path, 10000, tell));
  EXPECT_FALSE(waiting.start(path, 10000, tell));  // one at a time
  EXPECT_FALSE(waiting.take().has_value());        // nothing while it waits
  UniqueFd first(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(waitForEnd(2));
  std::optional<UniqueFd> connected = waiting.take();
  ASSERT_TRUE(connected.has_value());
  EXPECT_TRUE(connected->valid());
}

}  // namespace
}  // namespace ovix
