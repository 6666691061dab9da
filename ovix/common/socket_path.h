// What makes a socket path unusable, in words, before the socket API reports it as a bare errno.
#pragma once

#include <cstddef>
#include <string>

#include <sys/un.h>

namespace ovix::common {

// The longest path a Unix socket can be bound or connected at, in bytes: the kernel wants it
// NUL-terminated inside sun_path.
inline constexpr size_t kMaxSocketPathLength = sizeof(sockaddr_un::sun_path) - 1;

// Empty when `path` can name a Unix socket; else why not, as "socket path too long (N bytes, at
// most 107)" or "empty socket path".
std::string socketPathProblem(const std::string& path);

}  // namespace ovix::common
