#include "socket.h"

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ovix
