// ovixctl: the platform's own tool for scripts and people. It reaches the platform through the
// library's public API only, as any client written outside this tree would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ovix/binder.h>
#include <ovix/deadline.h>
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

// The default limit of list, status, call and ping, and of monitor's connecting.
inline constexpr int kDefaultTimeoutMs = 25000;

// What the command line says.
struct Run {
  std::string address;
  bool json = false;
  std::optional<int> timeoutMs;              // as given; 0 is no limit
  std::optional<std::string> count;          // --count's value, as given
  std::optional<std::string> interfaceFile;  // --interface: a definition file for the service
  std::optional<std::string> againstFile;    // --against: a definition file to compare with
  std::optional<std::string> argsJson;       // --args: a call's values as a JSON object, or "-"
  std::vector<std::string> args;             // the command's own words
  // The command's time limit, from its start: every wait of the command is bounded by it.
  ovix::Deadline deadline;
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

// The manager at the run's address, everything over it bounded by the run's deadline; null after
// the error line, with the run's exit status in `failed`.
ovix::sp<ovix::ServiceManager> connectManager(const Run& run, int* failed);
// The error line for a manager that cannot be had; returns kNoManager, or kFailed when the time
// limit passed while connecting.
int noManager(const Run& run, ovix::status_t status, const std::string& detail);
// The error line for a request to the manager that failed ("timed out" for a time limit), for
// the command `what`; returns kFailed.
int requestFailed(const std::string& what, ovix::status_t status);
// Misuse, after an error line that says why, when `name` can never be registered (the command
// `what` would look for it in vain, or wait for it forever); else kSucceeded.
int checkName(const std::string& what, const std::string& name);
// Connects to the manager and looks `name` up, for the command `what`, within the run's deadline:
// kSucceeded, or the exit status after the error line.
int lookUp(const Run& run, const std::string& name, const std::string& what,
           ovix::sp<ovix::IBinder>* binder);

// Bytes as lowercase hex digits, two a byte.
std::string hexDigits(const uint8_t* bytes, size_t count);

// Strict numbers: an integer in [least, most] and nothing else, or none.
std::optional<int64_t> parseSigned(const std::string& text, int64_t least, int64_t most);
std::optional<uint64_t> parseUnsigned(const std::string& text, uint64_t most);
// The run's --count: `fallback` when absent, none when it is not a count from 1 to `most`.
std::optional<uint64_t> countOf(const Run& run, uint64_t fallback, uint64_t most);

// Asks `binder` for its interface name, by `deadline`.
ovix::status_t queryInterface(const ovix::sp<ovix::IBinder>& binder, const ovix::Deadline& deadline,
                              ovix::String16* name);

// The commands: each returns the exit status.
int runList(const Run& run);
int runStatus(const Run& run);
int runCall(const Run& run);
int runWait(const Run& run);
int runMonitor(const Run& run);
int runPing(const Run& run);
int runDescribe(const Run& run);
// call NAME METHOD [VALUE...]: the call by the method's name, its values and reply by the
// service's description.
int runNamedCall(const Run& run, const std::string& name, const std::string& method,
                 const std::vector<std::string>& words);

}  // namespace ovixctl
