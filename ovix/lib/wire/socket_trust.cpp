#include "wire/socket_trust.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "wire/socket.h"

namespace ovix {
namespace {

// The folders on the way to `path`'s last component, each as a path, from the root down: the
// ones the kernel looks at when it resolves the path. A relative path starts at the working folder
// (whose own path has no links: the kernel makes it).
std::vector<std::string> foldersOnTheWay(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return {};
    full = std::string(cwd) + "/" + full;
  }
  std::vector<std::string> folders = {"/"};
  size_t start = 1;
  for (;;) {
    const size_t slash = full.find('/', start);
    if (slash == std::string::npos) break;  // what is left is the socket's own name
    if (slash > start) folders.push_back(full.substr(0, slash));
    start = slash + 1;
  }
  return folders;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

int lookUpFolder(const std::string& path, struct stat* info) {
  return ::lstat(path.c_str(), info) == 0 ? 0 : errno;
}

std::string distrustOfManager(const std::string& path, uid_t manager, uid_t self,
                              const FolderLookup& lookUp) {
  if (manager == 0 || manager == self) return std::string();
  const std::string refusal = path + ": the service manager there runs as uid " +
                              std::to_string(manager) + ", which is not root, you, or the owner " +
                              "of a folder only it and root can change; not trusting it";
  const std::vector<std::string> folders = foldersOnTheWay(path);
  if (folders.size() < 2) return refusal;  // a socket right in the root folder is root's
  for (size_t i = 0; i < folders.size(); ++i) {
    struct stat info;
    if (lookUp(folders[i], &info) != 0 || !S_ISDIR(info.st_mode)) return refusal;
    const bool last = i + 1 == folders.size();
    if (last ? info.st_uid != manager
             : info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return refusal;
    }
  }
  return std::string();
}

ServingPath examineServingPath(const std::string& path, uid_t self, const FolderLookup& lookUp) {
  ServingPath result;
  const std::vector<std::string> folders = foldersOnTheWay(path);
  if (folders.empty()) {
    result.problem = posixError("cannot use the working folder", errno).message;
    return result;
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string& folder = folders[i];
    const bool last = i + 1 == folders.size();
    struct stat info;
    if (const int error = lookUp(folder, &info); error != 0) {
      result.problem = "cannot use the folder " + posixError(folder, error).message;
      return result;
    }
    const std::string owner = std::to_string(info.st_uid);
    const std::string us = std::to_string(self);
    // Whoever may change a link can point the path at a folder of their own.
    if (S_ISLNK(info.st_mode)) {
      result.problem = "the socket's path goes through the link " + folder + " (of uid " + owner +
                       "); use a path without links";
      return result;
    }
    if (!S_ISDIR(info.st_mode)) {
      result.problem = "cannot use the folder " + posixError(folder, ENOTDIR).message;
      return result;
    }
    const std::string which =
        last ? "the socket's folder " + folder : "the folder " + folder + " above the socket";
    if (info.st_uid != 0 && info.st_uid != self) {
      result.problem = which + " belongs to uid " + owner + "; use " +
                       (last ? "a folder" : "a path through folders") + " of root or uid " + us;
      return result;
    }
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && !(info.st_mode & S_ISVTX)) {
      result.problem = which + " is writable by other users (mode " + octal(info.st_mode) +
                       "); make it writable only by root and uid " + us + ", or sticky";
      return result;
    }
    if (last) result.sharedFolder = othersWrite;
  }
  return result;
}

}  // namespace ovix
