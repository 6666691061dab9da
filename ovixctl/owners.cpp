#include "owners.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace ovixctl {

std::optional<std::string> Owners::user(uid_t uid) {
  if (!usersRead_) {
    usersRead_ = true;
    if (FILE* file = std::fopen("/etc/passwd", "re")) {
      std::vector<char> buffer(1024);
      passwd entry;
      passwd* read;
      for (int error;
           (error = ::fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &read)) != ENOENT;) {
        if (error == ERANGE && buffer.size() < 1024 * 1024) {
          buffer.resize(buffer.size() * 2);  // the line is read again
        } else if (error != 0) {
          break;
        } else {
          users_.try_emplace(entry.pw_uid, entry.pw_name);
        }
      }
      std::fclose(file);
    }
  }
  auto it = users_.find(uid);
  return it == users_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<std::string> Owners::command(pid_t pid) {
  auto known = commands_.find(pid);
  if (known != commands_.end()) return known->second;
  if (deadline_.passed()) return std::nullopt;
  std::optional<std::string>& shown = commands_[pid];
  const int fd =
      ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return shown;
  std::string text(kMostCommand + 1, '\0');
  size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  ::close(fd);
  const bool more = size > kMostCommand;
  text.resize(std::min(size, kMostCommand));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  if (!text.empty()) shown = more ? text + "\u2026" : text;
  return shown;
}

}  // namespace ovixctl
