#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include <unistd.h>

namespace ovix::servicemanager {
namespace {

constexpr size_t kLineSize = 512;

__attribute__((format(printf, 1, 0))) void writeLine(const char* format, va_list args) {
  // One write per line, so lines from a busy daemon never interleave.
  char line[kLineSize];
  int length = std::snprintf(line, sizeof line, "ovix-servicemanager: ");
  length +=
      std::vsnprintf(line + length, sizeof line - static_cast<size_t>(length) - 1, format, args);
  if (length > static_cast<int>(sizeof line) - 2) length = static_cast<int>(sizeof line) - 2;
  // Names come from peers: a control character in one must not start a forged line of its own,
  // nor reach a terminal as a command. C1 controls are U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
  int out = 0;
  for (int i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    const auto next = i + 1 < length ? static_cast<unsigned char>(line[i + 1]) : 0;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      line[out++] = '?';
      ++i;
    } else {
      line[out++] = byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte);
    }
  }
  line[out++] = '\n';
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line, static_cast<size_t>(out));
}

}  // namespace

void logLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine(format, args);
  va_end(args);
}

double PeerLog::monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool PeerLog::take(uid_t uid, Budget& budget) {
  const double at = now();
  if (budget.updated == 0) {
    budget.tokens = burst_;
  } else {
    budget.tokens += (at - budget.updated) * perSecond_;
    if (budget.tokens > burst_) budget.tokens = burst_;
  }
  budget.updated = at;
  if (budget.tokens < 1) {
    ++budget.dropped;
    return false;
  }
  budget.tokens -= 1;
  reportDropped(uid, budget);
  return true;
}

void PeerLog::reportDropped(uid_t uid, Budget& budget) {
  if (budget.dropped == 0) return;
  logLine("dropped %llu lines caused by uid %u (more than %g a second)",
          static_cast<unsigned long long>(budget.dropped), static_cast<unsigned>(uid), perSecond_);
  budget.dropped = 0;
}

void PeerLog::line(uid_t uid, const char* format, ...) {
  if (!take(uid, budgets_[uid])) return;
  va_list args;
  va_start(args, format);
  writeLine(format, args);
  va_end(args);
}

void PeerLog::flush() {
  const double at = now();
  for (auto it = budgets_.begin(); it != budgets_.end();) {
    Budget& budget = it->second;
    const double tokens = budget.tokens + (at - budget.updated) * perSecond_;
    if (budget.dropped > 0 && tokens >= 1) reportDropped(it->first, budget);
    // A user whose budget is full again is forgotten, so the table holds only the busy ones.
    if (budget.dropped == 0 && tokens >= burst_) {
      it = budgets_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ovix::servicemanager
