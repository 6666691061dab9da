/*
 * Checks a path against the sun_path limit; an empty string means the path can be used.
 */
#include "socket_path.h"

namespace ovix::common {

std::string socketPathProblem(const std::string& path) {
  if (path.empty()) return "empty socket path";
  if (path.size() <= kMaxSocketPathLength) return std::string();
  return "socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
         std::to_string(kMaxSocketPathLength) + ")";
}

}  // namespace ovix::common
