// ovixctl [OPTION...] COMMAND [ARG...]: the command line read, the command run, the output checked.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <ovix/text_output.h>

#include "ctl.h"

namespace ovixctl {
namespace {

constexpr const char* kUsage =
    "Usage: ovixctl [--system|--user|--address PATH] [--json] [--timeout SECONDS] COMMAND\n"
    "               [ARG...]\n"
    "\n"
    "Commands:\n"
    "  list                      every service with its owner\n"
    "  status NAME               one service in full\n"
    "  call NAME CODE [ARG...]   one transaction; ARG is i32 N, u32 N, i64 N, u64 N, s16 TEXT,\n"
    "                            null, or intent KEY=VALUE... (up to an empty argument)\n"
    "  call NAME METHOD [VALUE...]\n"
    "                            a call by the method's name, with one VALUE a parameter (or\n"
    "                            --args JSON), the reply decoded by the service's description;\n"
    "                            an object given as @listen prints each call it receives, until\n"
    "                            --count N calls have come or a signal stops it\n"
    "  describe NAME             the service's interface, as a definition file\n"
    "  wait NAME...              until every NAME is registered\n"
    "  monitor [--count N]       registrations and removals as they happen\n"
    "  ping [--count N] NAME     the interface query's round trip, N times (default 5)\n"
    "\n"
    "Options, before or after the command word (but not after --, nor among call's ARGs,\n"
    "which are sent as they are):\n"
    "  --system           the system's service manager, /run/ovix/servicemanager\n"
    "  --user             your own service manager, $XDG_RUNTIME_DIR/ovix/servicemanager\n"
    "  --address PATH     the service manager's socket (default: $OVIX_SERVICE_MANAGER, else\n"
    "                     the system's)\n"
    "  --json             print JSON: one object a line\n"
    "  --timeout SECONDS  bound the whole command (default 25 for list, status, call, describe\n"
    "                     and ping; none for wait; monitor's connecting only; not a call's\n"
    "                     listening with @listen; 0: no limit)\n"
    "  --args JSON        call: the values as one object by parameter name ('-': read it)\n"
    "  --count N          monitor, ping: how many; call: the calls to wait for with @listen\n"
    "  --interface FILE   call, describe: the service's interface from a definition file\n"
    "  --against FILE     describe: what breaks from FILE to what the service serves\n"
    "  --help             print this text\n"
    "  --version          print the version\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed, 2 misuse, 3 no service manager.\n";

// The options that belong to one command or another.
enum Takes : unsigned { kNone = 0, kCount = 1, kInterface = 2, kAgainst = 4, kArgs = 8 };

struct Command {
  const char* word;
  int (*run)(const Run&);
  int defaultLimitMs;  // without --timeout
  unsigned takes;
};
constexpr Command kCommands[] = {
    {"list", runList, kDefaultTimeoutMs, kNone},
    {"status", runStatus, kDefaultTimeoutMs, kNone},
    {"call", runCall, kDefaultTimeoutMs, kCount | kInterface | kArgs},
    {"describe", runDescribe, kDefaultTimeoutMs, kInterface | kAgainst},
    {"wait", runWait, 0, kNone},
    {"monitor", runMonitor, kDefaultTimeoutMs, kCount},
    {"ping", runPing, kDefaultTimeoutMs, kCount},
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

// Whether `arg` is one of ovixctl's options, alone or with "=VALUE".
bool isOption(const std::string& arg) {
  static const char* const kOptions[] = {"--help",      "--version", "--json",    "--system",
                                         "--user",      "--address", "--timeout", "--count",
                                         "--interface", "--against", "--args"};
  const std::string option = arg.substr(0, arg.find('='));
  for (const char* known : kOptions) {
    if (option == known) return true;
  }
  return false;
}

// The command line into `run`: the command word in `word`, what is wrong with it in `wrong` (the
// first thing). Options may come before and after the command word, until "--"; a call's
// arguments, the words after its CODE, are its own whatever they look like, so that a call can
// send "--help" as text.
void parse(int argc, char** argv, Run* run, std::optional<std::string>* word, bool* help,
           bool* version, std::optional<std::string>* manager, std::string* wrong) {
  const auto misuse = [wrong](const std::string& text) {
    if (wrong->empty()) *wrong = text;
  };
  // --system, --user and --address each name the manager: one of them, as often as wanted.
  const auto choose = [&](const std::string& option) {
    if (*manager && **manager != option) {
      misuse(**manager + " and " + option + " name two service managers; give one");
    }
    *manager = option;
  };
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The words after a call's CODE are its own, whatever they look like ("--" too); after a
    // METHOD only ovixctl's own options are taken as options ("-5" is a value there), and "--"
    // ends them.
    const bool inCall = *word == "call" && run->args.size() >= 2;
    const bool rawCall = inCall && std::isdigit(static_cast<unsigned char>(run->args[1][0]));
    const bool valueOfNamedCall = inCall && !rawCall && !isOption(arg) && arg != "--";
    if (optionsEnded || rawCall || valueOfNamedCall || arg.size() < 2 || arg[0] != '-') {
      if (*word) {
        run->args.push_back(arg);
      } else {
        *word = arg;
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string option = arg;
    std::optional<std::string> value;
    if (const size_t equals = option.find('='); equals != std::string::npos) {
      value = option.substr(equals + 1);
      option.resize(equals);
    }
    bool* flag = option == "--help"      ? help
                 : option == "--version" ? version
                 : option == "--json"    ? &run->json
                                         : nullptr;
    if (flag) {
      if (value) misuse(option + ": takes no value");
      *flag = true;
      continue;
    }
    if (option == "--system" || option == "--user") {
      if (value) misuse(option + ": takes no value");
      choose(option);
      continue;
    }
    if (!isOption(option)) {
      misuse("unknown option '" + printable(option) + "'; see 'ovixctl --help'");
      continue;
    }
    if (!value && i + 1 >= argc) {
      misuse(option + ": a value is missing");
      continue;
    }
    if (!value) value = argv[++i];
    if (option == "--count") {
      run->count = *value;
    } else if (option == "--interface") {
      run->interfaceFile = *value;
    } else if (option == "--against") {
      run->againstFile = *value;
    } else if (option == "--args") {
      run->argsJson = *value;
    } else if (option == "--address") {
      if (value->empty()) misuse("--address: the path is empty");
      choose(option);
      run->address = *value;
    } else if (!(run->timeoutMs = parseSeconds(*value))) {
      misuse("--timeout: not a number of seconds: '" + printable(*value) + "'");
    }
  }
}

int run(int argc, char** argv) {
  Run run;
  run.address = ovix::serviceManagerPath();
  std::optional<std::string> word;
  std::string wrong;
  bool help = false, version = false;
  std::optional<std::string> manager;  // the option that chose it, if one did
  parse(argc, argv, &run, &word, &help, &version, &manager, &wrong);
  if (help) {
    out(kUsage);
    return kSucceeded;
  }
  if (version) {
    out("ovixctl " OVIX_VERSION "\n");
    return kSucceeded;
  }
  if (!wrong.empty()) return fail(kMisuse, wrong);
  if (manager == "--system") run.address = ovix::kDefaultServiceManagerPath;
  if (manager == "--user" && (run.address = ovix::userServiceManagerPath()).empty()) {
    return fail(kNoManager,
                "--user: XDG_RUNTIME_DIR is not set to a folder, so your service manager cannot be "
                "found; log in afresh, or give --address");
  }
  if (!word) return fail(kMisuse, "no command; see 'ovixctl --help'");
  for (const Command& command : kCommands) {
    if (*word != command.word) continue;
    const std::pair<bool, Takes> given[] = {{run.count.has_value(), kCount},
                                            {run.interfaceFile.has_value(), kInterface},
                                            {run.againstFile.has_value(), kAgainst},
                                            {run.argsJson.has_value(), kArgs}};
    const char* const names[] = {"--count", "--interface", "--against", "--args"};
    for (size_t i = 0; i < std::size(given); ++i) {
      if (given[i].first && !(command.takes & given[i].second)) {
        return fail(kMisuse, *word + ": unexpected '" + names[i] + "'");
      }
    }
    run.deadline = ovix::Deadline::in(run.timeoutMs.value_or(command.defaultLimitMs));
    return command.run(run);
  }
  return fail(kMisuse, "unknown command '" + printable(*word) + "'; see 'ovixctl --help'");
}

// Output that could not be written (a full disk, a closed descriptor) fails the command, with one
// line that says so. A closed pipe ends the program with SIGPIPE before it gets here, unless the
// signal is ignored.
int checkOutput(int status) {
  ovix::aout.flush();
  const int error = ovix::aout.writeError();
  if (error == 0) return status;
  fail(kFailed, std::string("cannot write the output: ") + std::strerror(error));
  return status == kSucceeded ? kFailed : status;
}

}  // namespace
}  // namespace ovixctl

int main(int argc, char** argv) {
  return ovixctl::checkOutput(ovixctl::run(argc, argv));
}
