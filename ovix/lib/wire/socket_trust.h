// Whom a client trusts at a socket path, and where a manager may serve: both rules, in one place.
//
// A socket path is only as safe as every folder on the way to it. Whoever may rename or replace
// one of them (its owner, or anyone who can write the folder above it) can put a socket of their
// own at the path, so a client must know that nobody but the manager could have put it there,
// and the manager must never serve from a path that someone else could take over.
#pragma once

#include <functional>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace ovix {

// What the rules learn of a folder on the way: lstat's answer (0, and `info` filled in, or the
// errno). The system's own by default; a test's made-up folders otherwise.
using FolderLookup = std::function<int(const std::string& path, struct stat* info)>;
int lookUpFolder(const std::string& path, struct stat* info);

// Why a process running as `self` must not trust the manager that runs as `manager` and answers
// at `path`; empty when it may. It may when the manager runs as root or as `self`; else only when
// the socket's folder belongs to `manager`, is no link, and every folder above it belongs to root
// and can be written by nobody else (as /run/ovix under /run is, for a manager with a user of its
// own). Then nobody but root and that user could have put a socket there.
std::string distrustOfManager(const std::string& path, uid_t manager, uid_t self,
                              const FolderLookup& lookUp = lookUpFolder);

// Where a manager running as `self` may serve.
struct ServingPath {
  std::string problem;        // why it may not serve at the path; empty when it may
  bool sharedFolder = false;  // the socket's folder is sticky and others may add files to it
};

// The manager's rule for `path`: no link on the way, and every folder on the way belongs to root
// or to `self`, and can be written by nobody else unless it is sticky (as /tmp is: there others
// may add files but not rename or remove those of others). The folders must exist.
ServingPath examineServingPath(const std::string& path, uid_t self,
                               const FolderLookup& lookUp = lookUpFolder);

}  // namespace ovix
