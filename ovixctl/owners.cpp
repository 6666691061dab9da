#include "owners.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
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

namespace {

// The first `most` bytes of /proc/PID/cmdline and whether there was more, or none. The read may
// wait for as long as the process likes: it needs the process's memory map, which the process can
// keep locked (a page fault on a file of its own FUSE mount, say).
std::optional<std::string> readCommandLine(pid_t pid, size_t most) {
  const int fd =
      ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(most + 1, '\0');
  size_t size = 0;
  while (size < text.size()) {
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(size);
  return text;
}

}  // namespace

std::optional<std::string> Owners::command(pid_t pid) {
  auto known = commands_.find(pid);
  if (known != commands_.end()) return known->second;
  if (deadline_.passed() || jammed_) return std::nullopt;
  // Read on a thread of its own, waited for only until the deadline: one that is still reading
  // then is left to the end of the program (whose end stops it), and nothing more is read.
  struct Read {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::optional<std::string>> text;
  };
  auto read = std::make_shared<Read>();
  try {
    std::thread([read, pid] {
      std::optional<std::string> text = readCommandLine(pid, kMostCommand);
      std::lock_guard lock(read->mutex);
      read->text = std::move(text);
      read->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(read->mutex);
  const auto ready = [&read] { return read->text.has_value(); };
  if (deadline_.isSet()) {
    read->done.wait_for(lock, std::chrono::milliseconds(deadline_.leftMs()), ready);
  } else {
    read->done.wait(lock, ready);
  }
  if (!read->text) {
    jammed_ = true;
    return std::nullopt;
  }
  std::optional<std::string>& shown = commands_[pid];
  if (!*read->text) return shown;
  std::string text = std::move(**read->text);
  const bool more = text.size() > kMostCommand;
  text.resize(std::min(text.size(), kMostCommand));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  if (!text.empty()) shown = more ? text + "\u2026" : text;
  return shown;
}

}  // namespace ovixctl
