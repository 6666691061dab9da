// ovixctl: the platform's own tool for scripts and people. It reaches the platform through the
// library's public API only, as any client written outside this tree would.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ovix/binder.h>
#include <ovix/service_manager.h>
#include <ovix/status.h>

namespace ovixctl {

// The exit statuses scripts rely on.
enum Exit : int {
  kSucceeded = 0,
  kFailed = 1,     // the operation failed: a name not registered, a status not 0, a time limit
  kMisuse = 2,     // an unknown option, command or argument kind, a missing operand, a bad number
  kNoManager = 3,  // none answers at the address, it refuses the connection, or it is not trusted
};

// The default limit of each operation of list, status, call and ping.
inline constexpr int kDefaultTimeoutMs = 25000;

// What the options say, and the words after the command word.
struct Run {
  std::string address;
  bool json = false;
  std::optional<int> timeoutMs;  // as given; 0 is no limit
  std::vector<std::string> args;

  // The limit of one operation: the one given, else `fallbackMs` (0: none).
  int limitMs(int fallbackMs) const { return timeoutMs.value_or(fallbackMs); }
};

// One error line, "ovixctl: " and `text`, on standard error (after what standard output holds);
// returns `exit`.
int fail(int exit, const std::string& text);
// `what` and "timed out", as the error line says it; returns kFailed.
int timedOut(const std::string& what);
// Text for standard output.
void out(const std::string& text);

// "-74 (UNKNOWN_TRANSACTION)", or the number alone for a status the table does not name.
std::string describeStatus(ovix::status_t status);
// Text that a terminal shows as it is, and that cannot pass for something else: every character
// that ovix::printsUnreliably() names (a control, white space but for plain spaces where
// `spaces`, characters that print as nothing or reorder the text) becomes '?', bytes that are not
// UTF-8 U+FFFD, and past `most` characters the rest becomes "…". A host's command line and a
// service's interface name are their own to choose.
std::string printable(const std::string& text, bool spaces = true, size_t most = SIZE_MAX);

// The manager at the run's address, every request bounded by `timeoutMs` (0: none); null after
// the error line, with the run's exit status in `failed`.
ovix::sp<ovix::ServiceManager> connectManager(const Run& run, int timeoutMs, int* failed);
// The error line for a manager that cannot be had; returns kNoManager, or kFailed when the time
// limit passed while connecting.
int noManager(const Run& run, ovix::status_t status, const std::string& detail);
// The error line for a request to the manager that failed ("timed out" for a time limit), for
// the command `what`; returns kFailed.
int requestFailed(const std::string& what, ovix::status_t status);
// Connects to the manager and looks `name` up, for the command `what`, each within the run's
// limit: kSucceeded, or the exit status after the error line.
int lookUp(const Run& run, const std::string& name, const std::string& what,
           ovix::sp<ovix::IBinder>* binder);

// Strict numbers: an integer in [least, most] and nothing else, or none.
std::optional<int64_t> parseSigned(const std::string& text, int64_t least, int64_t most);
std::optional<uint64_t> parseUnsigned(const std::string& text, uint64_t most);
// "--count N" at the front of `args`, taken off; `fallback` when absent, none when N is not a
// count from 1 to `most`.
std::optional<uint64_t> takeCount(std::vector<std::string>& args, uint64_t fallback, uint64_t most);

// Asks `binder` for its interface name within `timeoutMs` (0: no limit).
ovix::status_t queryInterface(const ovix::sp<ovix::IBinder>& binder, int timeoutMs,
                              ovix::String16* name);

// A deadline that may be none: what is left of it, for a call that takes milliseconds.
class Deadline {
 public:
  explicit Deadline(int limitMs);
  bool passed() const { return leftMs() == 0; }
  // Milliseconds left, at least 1 while it has not passed, 0 once it has; -1 without a limit.
  int leftMs() const;
  // The limit of one operation within it: 0 (none) without a deadline, else what is left, at
  // least 1 ms (a deadline just passed is not no limit).
  int limitMs() const { return end_ ? std::max(leftMs(), 1) : 0; }

 private:
  std::optional<std::chrono::steady_clock::time_point> end_;
};

// The commands: each returns the exit status.
int runList(const Run& run);
int runStatus(const Run& run);
int runCall(const Run& run);
int runWait(const Run& run);
int runMonitor(const Run& run);
int runPing(const Run& run);

}  // namespace ovixctl
