// list, status and ping: who serves what, as the manager and the services themselves say.
#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <set>

#include "ctl.h"
#include "json.h"
#include "owners.h"
#include "table.h"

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

// What the manager and, when `ask`, the service itself (by `deadline`) say of `entry`; `status`
// is the interface query's (or the lookup's, when that failed).
Service describe(ovix::ServiceManager& manager, const ovix::ServiceEntry& entry, Owners& owners,
                 const ovix::Deadline& deadline, bool ask, status_t* status) {
  const ovix::Credentials& who = entry.owner.who;
  Service service{entry.name.toUtf8(),  std::nullopt,           who.pid, who.uid,
                  owners.user(who.uid), owners.command(who.pid)};
  *status = kOk;
  if (!ask) return service;
  ovix::sp<ovix::IBinder> binder;
  ovix::String16 interface;
  *status = manager.lookupService(entry.name, &binder);
  if (*status == kOk) *status = queryInterface(binder, deadline, &interface);
  if (*status == kOk) service.interface = interface.toUtf8();
  return service;
}

// A host's share of what is left of `deadline`, in milliseconds, with `hostsLeft` hosts, itself
// among them, still to ask; 0 without a deadline.
int shareOf(const ovix::Deadline& deadline, size_t hostsLeft) {
  if (!deadline.isSet()) return 0;
  return std::max(deadline.leftMs() / static_cast<int>(std::min<size_t>(hostsLeft, INT_MAX)), 1);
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

}  // namespace

int runList(const Run& run) {
  if (!run.args.empty()) return fail(kMisuse, "list: unexpected '" + printable(run.args[0]) + "'");
  int failed;
  auto manager = connectManager(run, &failed);
  if (!manager) return failed;
  std::vector<ovix::ServiceEntry> entries;
  status_t status = manager->enumerateOwners(&entries);
  if (status != kOk) return requestFailed("list", status);
  Owners owners(run.deadline);
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "INTERFACE", "PID", "UID", "USER", "COMMAND"}};
  std::string slow;  // the first service that did not answer in time
  // The hosts share what the walk left of the limit, each in turn for all its names: when its
  // first name comes, a host's share is what is left divided by the hosts not yet asked. So a
  // host that never answers leaves the others their share, what a quick one does not use passes
  // on, and a host whose share is used up is asked nothing more.
  std::set<uint64_t> hosts;
  for (const ovix::ServiceEntry& entry : entries) hosts.insert(entry.owner.host);
  struct Share {
    int ms = 0;  // 0: no limit
    std::chrono::steady_clock::duration spent{};
  };
  std::map<uint64_t, Share> shares;
  size_t hostsLeft = hosts.size();
  for (const ovix::ServiceEntry& entry : entries) {
    auto [it, first] = shares.try_emplace(entry.owner.host);
    Share& share = it->second;
    if (first) share.ms = shareOf(run.deadline, hostsLeft--);
    const int64_t leftMs = std::chrono::ceil<std::chrono::milliseconds>(
                               std::chrono::milliseconds(share.ms) - share.spent)
                               .count();
    const bool ask = !run.deadline.passed() && (share.ms == 0 || leftMs > 0);
    const ovix::Deadline deadline =
        share.ms == 0 ? run.deadline
                      : ovix::Deadline::in(static_cast<int>(leftMs)).earliest(run.deadline);
    const auto started = std::chrono::steady_clock::now();
    const Service service = describe(*manager, entry, owners, deadline, ask, &status);
    share.spent += std::chrono::steady_clock::now() - started;
    if ((status == ovix::kTimedOut || !ask) && slow.empty()) slow = service.name;
    if (run.json) {
      out(json(service).line());
    } else {
      rows.push_back({printable(service.name), shown(service.interface), shown(service.pid),
                      shown(service.uid), shown(service.user), shown(service.command, true)});
    }
  }
  if (!run.json) printTable(rows);
  // Every service is shown; one that kept the list waiting past its share still fails the run.
  return slow.empty() ? kSucceeded : timedOut("list: " + printable(slow));
}

int runStatus(const Run& run) {
  if (run.args.size() != 1) return fail(kMisuse, "status: expected one NAME");
  const std::string& name = run.args[0];
  if (const int wrong = checkName("status", name); wrong != kSucceeded) return wrong;
  const std::string what = "status " + printable(name);
  int failed;
  auto manager = connectManager(run, &failed);
  if (!manager) return failed;
  ovix::ServiceEntry entry{ovix::String16(name.c_str()), {}};
  status_t status = manager->ownerOf(entry.name, &entry.owner);
  if (status == ovix::kNameNotFound) return fail(kFailed, printable(name) + " is not registered");
  if (status != kOk) return requestFailed(what, status);
  // The manager's answers first, the service's last: a service that does not answer in time
  // leaves the rest known.
  std::vector<ovix::ServiceEntry> held;
  status = manager->enumerateOwners(&held, entry.owner.host);
  // The host may go between the two questions: then it holds nothing.
  if (status != kOk && status != ovix::kNameNotFound) return requestFailed(what, status);
  Owners owners(run.deadline);
  status_t queried;
  const Service service = describe(*manager, entry, owners, run.deadline, true, &queried);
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
  return queried == ovix::kTimedOut ? timedOut(what) : kSucceeded;
}

int runPing(const Run& run) {
  const std::optional<uint64_t> count = countOf(run, 5, 1000000);
  if (!count) return fail(kMisuse, "ping: --count takes a number from 1 to 1000000");
  if (run.args.size() != 1) return fail(kMisuse, "ping: expected [--count N] NAME");
  const std::string& name = run.args[0];
  if (const int wrong = checkName("ping", name); wrong != kSucceeded) return wrong;
  const std::string what = "ping " + printable(name);
  ovix::sp<ovix::IBinder> binder;
  if (const int failed = lookUp(run, name, what, &binder); failed != kSucceeded) return failed;
  status_t status;
  std::vector<int64_t> times;
  for (uint64_t i = 0; i < *count; ++i) {
    ovix::String16 interface;
    const auto started = std::chrono::steady_clock::now();
    status = queryInterface(binder, run.deadline, &interface);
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
