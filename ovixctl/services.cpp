// list, status and ping: who serves what, as the manager and the services themselves say.
#include <algorithm>
#include <fstream>
#include <map>

#include "ctl.h"
#include "json.h"

namespace ovixctl {
namespace {

using ovix::kOk;
using ovix::status_t;

// One service as list and status show it; what is not known stays empty.
struct Service {
  std::string name;
  std::optional<std::string> interface;
  std::optional<int64_t> pid, uid;
  std::optional<std::string> user, command;
};

// User names and command lines, each looked up once a run: a host usually serves many names.
class Owners {
 public:
  static constexpr size_t kMostCommand = 4096;

  // The name of `uid` in /etc/passwd. (A statically linked program has no name service modules
  // to ask, and would need the very C library it was built with to load them.)
  std::optional<std::string> user(uid_t uid) {
    if (!usersRead_) {
      usersRead_ = true;
      std::ifstream passwd("/etc/passwd");
      for (std::string line; std::getline(passwd, line);) {
        const size_t name = line.find(':'), password = line.find(':', name + 1);
        if (name == 0 || password == std::string::npos) continue;
        const auto id = parseUnsigned(
            line.substr(password + 1, line.find(':', password + 1) - password - 1), UINT32_MAX);
        if (id) users_.try_emplace(static_cast<uid_t>(*id), line.substr(0, name));
      }
    }
    auto it = users_.find(uid);
    return it == users_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  // The command line of `pid`, its arguments joined by spaces, where /proc lets us read it: its
  // first kMostCommand bytes, and "…" when there is more (a host chooses its own, of megabytes
  // perhaps, and every one of its names shows it).
  std::optional<std::string> command(pid_t pid) {
    auto [it, added] = commands_.try_emplace(pid);
    if (!added) return it->second;
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text(kMostCommand + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(file.gcount()));
    const bool more = text.size() > kMostCommand;
    text.resize(std::min(text.size(), kMostCommand));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');
    if (!text.empty()) it->second = more ? text + "\u2026" : text;
    return it->second;
  }

 private:
  bool usersRead_ = false;
  std::map<uid_t, std::string> users_;  // the first name of each uid
  std::map<pid_t, std::optional<std::string>> commands_;
};

// What the manager and, when `ask`, the service itself say of `entry`; `status` is the interface
// query's (or the lookup's, when that failed).
Service describe(ovix::ServiceManager& manager, const ovix::ServiceEntry& entry, Owners& owners,
                 int timeoutMs, bool ask, status_t* status) {
  const ovix::Credentials& who = entry.owner.who;
  Service service{entry.name.toUtf8(),  std::nullopt,           who.pid, who.uid,
                  owners.user(who.uid), owners.command(who.pid)};
  *status = kOk;
  if (!ask) return service;
  ovix::sp<ovix::IBinder> binder;
  ovix::String16 interface;
  *status = manager.lookupService(entry.name, &binder);
  if (*status == kOk) *status = queryInterface(binder, timeoutMs, &interface);
  if (*status == kOk) service.interface = interface.toUtf8();
  return service;
}

// How much of a host's own words a table shows: the rest is "…" (--json has it all).
constexpr size_t kMostShown = 160;

// A cell of a host's own words; only a command line, the last column, keeps its spaces (in any
// other, they could forge the columns after it).
std::string shown(const std::optional<std::string>& text, bool spaces = false) {
  return text ? printable(*text, spaces, kMostShown) : "-";
}
std::string shown(const std::optional<int64_t>& number) {
  return number ? std::to_string(*number) : "-";
}

JsonObject json(const Service& service) {
  JsonObject object;
  object.add("name", service.name)
      .add("interface", service.interface)
      .add("pid", service.pid)
      .add("uid", service.uid)
      .add("user", service.user)
      .add("command", service.command);
  return object;
}

// Rows with their columns aligned, two spaces apart; the last column is not padded.
void printTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line.append(widths[c] - row[c].size() + 2, ' ');
    }
    out(line + "\n");
  }
}

}  // namespace

int runList(const Run& run) {
  if (!run.args.empty()) return fail(kMisuse, "list: unexpected '" + printable(run.args[0]) + "'");
  const int timeoutMs = run.limitMs(kDefaultTimeoutMs);
  int failed;
  auto manager = connectManager(run, timeoutMs, &failed);
  if (!manager) return failed;
  std::vector<ovix::ServiceEntry> entries;
  status_t status = manager->enumerateOwners(&entries);
  if (status != kOk) return requestFailed("list", status);
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "INTERFACE", "PID", "UID", "USER", "COMMAND"}};
  Owners owners;
  std::string slow;  // the first service that did not answer in time
  // Each host has the limit once for all its names: one that answers each just inside it, or lets
  // one query pass it, would otherwise cost the limit again for each name it holds. A host whose
  // share is used up is asked nothing more.
  std::map<uint64_t, std::chrono::milliseconds> spent;
  for (const ovix::ServiceEntry& entry : entries) {
    auto& used = spent[entry.owner.host];
    const auto left = std::chrono::milliseconds(timeoutMs) - used;
    const bool ask = timeoutMs == 0 || left.count() > 0;
    const auto started = std::chrono::steady_clock::now();
    const int queryMs = timeoutMs == 0 ? 0 : static_cast<int>(left.count());
    const Service service = describe(*manager, entry, owners, queryMs, ask, &status);
    used +=
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if ((status == ovix::kTimedOut || !ask) && slow.empty()) slow = service.name;
    if (run.json) {
      out(json(service).line());
    } else {
      rows.push_back({printable(service.name), shown(service.interface), shown(service.pid),
                      shown(service.uid), shown(service.user), shown(service.command, true)});
    }
  }
  if (!run.json) printTable(rows);
  // Every service is shown; one that kept the list waiting past the limit still fails the run.
  return slow.empty() ? kSucceeded : timedOut("list: " + printable(slow));
}

int runStatus(const Run& run) {
  if (run.args.size() != 1) return fail(kMisuse, "status: expected one NAME");
  const std::string& name = run.args[0];
  const int timeoutMs = run.limitMs(kDefaultTimeoutMs);
  int failed;
  auto manager = connectManager(run, timeoutMs, &failed);
  if (!manager) return failed;
  ovix::ServiceEntry entry{ovix::String16(name.c_str()), {}};
  status_t status = manager->ownerOf(entry.name, &entry.owner);
  if (status == ovix::kNameNotFound) return fail(kFailed, printable(name) + " is not registered");
  if (status != kOk) return requestFailed("status " + printable(name), status);
  Owners owners;
  status_t queried;
  const Service service = describe(*manager, entry, owners, timeoutMs, true, &queried);
  std::vector<ovix::ServiceEntry> held;
  status = manager->enumerateOwners(&held, entry.owner.host);
  // The host may go between the two questions: then it holds nothing.
  if (status != kOk && status != ovix::kNameNotFound) {
    return requestFailed("status " + printable(name), status);
  }
  std::vector<std::string> hostNames;
  for (const ovix::ServiceEntry& other : held) hostNames.push_back(other.name.toUtf8());
  if (run.json) {
    out(json(service).add("host_names", hostNames).line());
  } else {
    std::string all;
    for (const std::string& other : hostNames) {
      if (!all.empty()) all += ' ';
      all += printable(other);
    }
    printTable({{"name:", printable(service.name)},
                {"interface:", shown(service.interface)},
                {"pid:", shown(service.pid)},
                {"uid:", shown(service.uid)},
                {"user:", shown(service.user)},
                {"command:", shown(service.command, true)},
                {"host_names:", all}});
  }
  return queried == ovix::kTimedOut ? timedOut("status " + printable(name)) : kSucceeded;
}

int runPing(const Run& run) {
  std::vector<std::string> args = run.args;
  const std::optional<uint64_t> count = takeCount(args, 5, 1000000);
  if (!count) return fail(kMisuse, "ping: --count takes a number from 1 to 1000000");
  if (args.size() != 1) return fail(kMisuse, "ping: expected [--count N] NAME");
  const std::string& name = args[0];
  const std::string what = "ping " + printable(name);
  const int timeoutMs = run.limitMs(kDefaultTimeoutMs);
  ovix::sp<ovix::IBinder> binder;
  if (const int failed = lookUp(run, name, what, &binder); failed != kSucceeded) return failed;
  status_t status;
  std::vector<int64_t> times;
  for (uint64_t i = 0; i < *count; ++i) {
    ovix::String16 interface;
    const auto started = std::chrono::steady_clock::now();
    status = queryInterface(binder, timeoutMs, &interface);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    if (status == ovix::kTimedOut) return timedOut(what);
    if (status != kOk) {
      return fail(kFailed,
                  what + ": the interface query failed with status " + describeStatus(status));
    }
    times.push_back(took.count());
    if (!run.json) {
      out("reply from " + printable(name) + " (" + shown(interface.toUtf8()) +
          "): " + std::to_string(took.count()) + " us\n");
    }
  }
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  const int64_t median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  if (run.json) {
    JsonObject object;
    object.add("name", name)
        .add("count", static_cast<int64_t>(n))
        .add("min_us", times.front())
        .add("median_us", median)
        .add("max_us", times.back());
    out(object.line());
  } else {
    out(std::to_string(n) + " queries to " + printable(name) + ": min " +
        std::to_string(times.front()) + " us, median " + std::to_string(median) + " us, max " +
        std::to_string(times.back()) + " us\n");
  }
  return kSucceeded;
}

}  // namespace ovixctl
