// ovixctl [--address PATH] [--json] [--timeout SECONDS] COMMAND [ARG...]
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <ovix/parcel.h>
#include <ovix/service_name.h>
#include <ovix/text_output.h>
#include <ovix/unicode.h>

#include "ctl.h"

namespace ovixctl {
namespace {

constexpr const char* kUsage =
    "Usage: ovixctl [--address PATH] [--json] [--timeout SECONDS] COMMAND [ARG...]\n"
    "\n"
    "Commands:\n"
    "  list                      every service with its owner\n"
    "  status NAME               one service in full\n"
    "  call NAME CODE [ARG...]   one transaction; ARG is i32 N, u32 N, i64 N, u64 N, s16 TEXT,\n"
    "                            null, or intent KEY=VALUE... (up to an empty argument)\n"
    "  wait NAME...              until every NAME is registered\n"
    "  monitor [--count N]       registrations and removals as they happen\n"
    "  ping [--count N] NAME     the interface query's round trip, N times (default 5)\n"
    "\n"
    "Options, before the command:\n"
    "  --address PATH     the service manager's socket (default: $OVIX_SERVICE_MANAGER, else\n"
    "                     /run/ovix/servicemanager)\n"
    "  --json             print JSON: one object a line\n"
    "  --timeout SECONDS  bound each operation of list, status, call and ping (default 25;\n"
    "                     0: no limit), or the whole of wait (default: no limit)\n"
    "  --help             print this text\n"
    "  --version          print the version\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed, 2 misuse, 3 no service manager.\n";

struct Command {
  const char* word;
  int (*run)(const Run&);
};
constexpr Command kCommands[] = {
    {"list", runList}, {"status", runStatus},   {"call", runCall},
    {"wait", runWait}, {"monitor", runMonitor}, {"ping", runPing},
};

// Seconds as a decimal ("2", "0.5"), in milliseconds rounded up; beyond what a wait can take
// (about 24 days), as long as it can take.
std::optional<int> parseSeconds(const std::string& text) {
  const size_t point = text.find('.');
  const std::string digits =
      point == std::string::npos ? text : text.substr(0, point) + text.substr(point + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const double ms = std::ceil(std::strtod(text.c_str(), nullptr) * 1000);
  return ms >= INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int run(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      out(kUsage);
      return kSucceeded;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      out("ovixctl " OVIX_VERSION "\n");
      return kSucceeded;
    }
  }
  Run run;
  run.address = ovix::serviceManagerPath();
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string option = argv[i];
    if (option == "--") {
      ++i;
      break;
    }
    std::optional<std::string> value;
    if (const size_t equals = option.find('='); equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
    }
    if (option == "--json" && !value) {
      run.json = true;
      continue;
    }
    if (option != "--address" && option != "--timeout") {
      return fail(kMisuse, "unknown option '" + option + "'; see 'ovixctl --help'");
    }
    if (!value) {
      if (i + 1 >= argc) return fail(kMisuse, option + ": a value is missing");
      value = argv[++i];
    }
    if (option == "--address") {
      if (value->empty()) return fail(kMisuse, "--address: the path is empty");
      run.address = *value;
    } else if (!(run.timeoutMs = parseSeconds(*value))) {
      return fail(kMisuse, "--timeout: not a number of seconds: '" + printable(*value) + "'");
    }
  }
  if (i >= argc) return fail(kMisuse, "no command; see 'ovixctl --help'");
  const std::string word = argv[i];
  run.args.assign(argv + i + 1, argv + argc);
  for (const Command& command : kCommands) {
    if (word == command.word) return command.run(run);
  }
  return fail(kMisuse, "unknown command '" + printable(word) + "'; see 'ovixctl --help'");
}

}  // namespace

int fail(int exit, const std::string& text) {
  const std::string line = "ovixctl: " + text + "\n";
  ovix::aout.flush();
  ovix::aerr.write(line.data(), line.size());
  return exit;
}

int timedOut(const std::string& what) {
  return fail(kFailed, what + ": timed out");
}

void out(const std::string& text) {
  ovix::aout.write(text.data(), text.size());
}

std::string describeStatus(ovix::status_t status) {
  const std::string number = std::to_string(static_cast<int32_t>(status));
  if (!ovix::isKnownStatus(status)) return number;
  return number + " (" + ovix::statusName(status) + ")";
}

std::string printable(const std::string& text, bool spaces, size_t most) {
  std::string shown;
  std::string_view rest = text;
  for (size_t characters = 0; !rest.empty(); ++characters) {
    if (characters == most) {
      shown += "\u2026";  // "…": there is more
      break;
    }
    char32_t c;
    const size_t length = ovix::decodeUtf8(rest, &c);
    if (ovix::printsUnreliably(c) && !(spaces && c == ' ')) {
      shown += '?';
    } else if (c == 0xFFFD) {
      shown += "\uFFFD";  // also for bytes that are not UTF-8
    } else {
      shown += rest.substr(0, length);
    }
    rest.remove_prefix(length);
  }
  return shown;
}

int noManager(const Run& run, ovix::status_t status, const std::string& detail) {
  // A manager that did not take the connection or greet within the limit may only be slow: the
  // limit was reached, as for any other operation.
  const int exit = status == ovix::kTimedOut ? kFailed : kNoManager;
  if (!detail.empty()) return fail(exit, "no service manager: " + printable(detail));
  return fail(exit,
              "no service manager at " + printable(run.address) + ": " + describeStatus(status));
}

int requestFailed(const std::string& what, ovix::status_t status) {
  if (status == ovix::kTimedOut) return timedOut(what);
  return fail(kFailed, what + ": the service manager answered " + describeStatus(status));
}

int lookUp(const Run& run, const std::string& name, const std::string& what,
           ovix::sp<ovix::IBinder>* binder) {
  int failed;
  auto manager = connectManager(run, run.limitMs(kDefaultTimeoutMs), &failed);
  if (!manager) return failed;
  const ovix::status_t status = manager->lookupService(ovix::String16(name.c_str()), binder);
  if (status == ovix::kOk) return kSucceeded;
  if (status == ovix::kNameNotFound) return fail(kFailed, printable(name) + " is not registered");
  return requestFailed(what, status);
}

ovix::sp<ovix::ServiceManager> connectManager(const Run& run, int timeoutMs, int* failed) {
  ovix::status_t status;
  std::string detail;
  auto manager = ovix::ServiceManager::connect(run.address, &status, &detail, timeoutMs);
  if (!manager) *failed = noManager(run, status, detail);
  return manager;
}

std::optional<int64_t> parseSigned(const std::string& text, int64_t least, int64_t most) {
  const size_t digits = text.starts_with('-') ? 1 : 0;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || value < least || value > most) return std::nullopt;
  return value;
}

std::optional<uint64_t> parseUnsigned(const std::string& text, uint64_t most) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value > most) return std::nullopt;
  return value;
}

std::optional<uint64_t> takeCount(std::vector<std::string>& args, uint64_t fallback,
                                  uint64_t most) {
  if (args.empty() || args[0] != "--count") return fallback;
  const auto count = args.size() > 1 ? parseUnsigned(args[1], most) : std::nullopt;
  if (!count || *count == 0) return std::nullopt;
  args.erase(args.begin(), args.begin() + 2);
  return count;
}

ovix::status_t queryInterface(const ovix::sp<ovix::IBinder>& binder, int timeoutMs,
                              ovix::String16* name) {
  ovix::Parcel request, reply;
  const ovix::status_t status =
      binder->sendTransactionWithin(ovix::kInterfaceQueryCode, request, &reply, 0, timeoutMs);
  return status == ovix::kOk ? reply.readString16(name) : status;
}

Deadline::Deadline(int limitMs) {
  if (limitMs > 0) end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
}

int Deadline::leftMs() const {
  if (!end_) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*end_ - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace ovixctl

int main(int argc, char** argv) {
  const int status = ovixctl::run(argc, argv);
  ovix::aout.flush();
  return status;
}
