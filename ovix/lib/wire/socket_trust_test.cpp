#include "wire/socket_trust.h"

#include <cerrno>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace ovix {
namespace {

constexpr uid_t kUser = 1000, kOther = 1001;

struct Folder {
  uid_t owner;
  mode_t mode;  // with its type: S_IFDIR, S_IFLNK, ...
};

// Made-up folders, as lstat would tell of them; any other path does not exist.
FolderLookup folders(std::map<std::string, Folder> made) {
  return [made = std::move(made)](const std::string& path, struct stat* info) {
    auto it = made.find(path);
    if (it == made.end()) return ENOENT;
    *info = {};
    info->st_uid = it->second.owner;
    info->st_mode = it->second.mode;
    return 0;
  };
}

// The usual way down to a user's own folder: root's /run and /run/user, each writable by root
// alone, with `last` the user's folder.
std::map<std::string, Folder> runUser(Folder last, Folder user = {0, S_IFDIR | 0755}) {
  return {{"/", {0, S_IFDIR | 0755}},
          {"/run", {0, S_IFDIR | 0755}},
          {"/run/user", user},
          {"/run/user/1000", last}};
}

// A client trusts a manager of root or of its own user anywhere; another user's only in a folder
// of that user's own under folders only root can change.
TEST(SocketTrust, AClientTrustsAnotherUsersManagerOnlyWhereNobodyElseCouldHavePutIt) {
  const std::string path = "/run/user/1000/sm";
  const struct {
    const char* shape;
    uid_t manager;
    std::map<std::string, Folder> made;
    bool trusted;
  } cases[] = {
      {"root's manager, anywhere", 0, {}, true},
      {"our own user's, anywhere", kUser + 5, {}, true},
      {"the owner of a folder under root's", kUser, runUser({kUser, S_IFDIR | 0700}), true},
      {"its folder open to others too", kUser, runUser({kUser, S_IFDIR | 0777}), true},
      {"not the folder's owner", kUser, runUser({kOther, S_IFDIR | 0700}), false},
      {"a folder above it writable by its group", kUser,
       runUser({kUser, S_IFDIR | 0700}, {0, S_IFDIR | 0775}), false},
      {"a folder above it of another user", kUser,
       runUser({kUser, S_IFDIR | 0700}, {kOther, S_IFDIR | 0755}), false},
      {"a sticky folder above it anyone may write", kUser,
       runUser({kUser, S_IFDIR | 0700}, {0, S_IFDIR | 01777}), false},
      {"its folder a link", kUser, runUser({kUser, S_IFLNK | 0777}), false},
      {"a folder on the way missing", kUser, {{"/", {0, S_IFDIR | 0755}}}, false},
  };
  for (const auto& c : cases) {
    const uid_t self = c.manager == kUser + 5 ? kUser + 5 : 0;
    EXPECT_EQ(distrustOfManager(path, c.manager, self, folders(c.made)).empty(), c.trusted)
        << c.shape;
  }
  // A socket right in the root folder is root's to make: another user's manager there is not.
  EXPECT_FALSE(distrustOfManager("/sm", kUser, 0, folders({{"/", {0, S_IFDIR | 0755}}})).empty());
}

// A manager serves only from a path no other user could take over, and says why not.
TEST(SocketTrust, AManagerServesOnlyWhereNoOtherUserCanTakeThePathOver) {
  const struct {
    const char* shape;
    std::map<std::string, Folder> made;
    std::string problem;
    bool shared;
  } cases[] = {
      {"folders of root and its own", runUser({kUser, S_IFDIR | 0700}), "", false},
      {"a sticky folder others may add to", runUser({0, S_IFDIR | 01777}), "", true},
      {"its folder another user's", runUser({kOther, S_IFDIR | 0755}),
       "the socket's folder /run/user/1000 belongs to uid 1001; use a folder of root or uid 1000",
       false},
      {"a folder above writable by others", runUser({kUser, S_IFDIR | 0700}, {0, S_IFDIR | 0777}),
       "the folder /run/user above the socket is writable by other users (mode 0777); make it "
       "writable only by root and uid 1000, or sticky",
       false},
      {"its folder writable by its group", runUser({kUser, S_IFDIR | 0775}),
       "the socket's folder /run/user/1000 is writable by other users (mode 0775); make it "
       "writable only by root and uid 1000, or sticky",
       false},
      {"its folder writable by others", runUser({kUser, S_IFDIR | 0757}),
       "the socket's folder /run/user/1000 is writable by other users (mode 0757); make it "
       "writable only by root and uid 1000, or sticky",
       false},
      {"a link on the way", runUser({kUser, S_IFLNK | 0777}),
       "the socket's path goes through the link /run/user/1000 (of uid 1000); use a path without "
       "links",
       false},
      {"a file on the way", runUser({kUser, S_IFREG | 0600}),
       "cannot use the folder /run/user/1000: Not a directory", false},
      {"a folder missing",
       {{"/", {0, S_IFDIR | 0755}}},
       "cannot use the folder /run: No such file or directory",
       false},
  };
  for (const auto& c : cases) {
    const ServingPath serving = examineServingPath("/run/user/1000/sm", kUser, folders(c.made));
    EXPECT_EQ(serving.problem, c.problem) << c.shape;
    EXPECT_EQ(serving.sharedFolder, c.shared) << c.shape;
  }
}

}  // namespace
}  // namespace ovix
