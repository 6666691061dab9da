// list, status and ping: who serves what, as the manager and the services themselves say.
#include <algorithm>
#include <chrono>
#include <climits>
#include <map>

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

// The entries of each host, by their index, the hosts in the order of their first names.
std::vector<std::vector<size_t>> byHost(const std::vector<ovix::ServiceEntry>& entries) {
  std::vector<std::vector<size_t>> hosts;
  std::map<uint64_t, size_t> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto [it, added] = seen.try_emplace(entries[i].owner.host, hosts.size());
    if (added) hosts.emplace_back();
    hosts[it->second].push_back(i);
  }
  return hosts;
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
  std::vector<Service> services(entries.size());
  std::vector<bool> late(entries.size(), false);  // not answered in time
  // The hosts share what the walk left of the limit, in the order of their first names: each may
  // take what is left divided by the hosts still to ask, for all its names. So a host that never
  // answers leaves the others their part, what a quick one does not use passes on, and a host
  // whose part is used up is asked nothing more.
  const auto hosts = byHost(entries);
  for (size_t h = 0; h < hosts.size(); ++h) {
    ovix::Deadline part = run.deadline;
    if (!run.deadline.passed() && run.deadline.isSet()) {
      const int hostsLeft = static_cast<int>(std::min<size_t>(hosts.size() - h, INT_MAX));
      part =
          ovix::Deadline::in(std::max(run.deadline.leftMs() / hostsLeft, 1)).earliest(run.deadline);
    }
    for (const size_t i : hosts[h]) {
      const bool ask = !part.passed();
      services[i] = describe(*manager, entries[i], owners, part, ask, &status);
      late[i] = !ask || status == ovix::kTimedOut;
    }
  }
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "INTERFACE", "PID", "UID", "USER", "COMMAND"}};
  for (const Service& service : services) {
    if (run.json) {
      out(json(service).line());
    } else {
      rows.push_back({printable(service.name), shown(service.interface), shown(service.pid),
                      shown(service.uid), shown(service.user), shown(service.command, true)});
    }
  }
  if (!run.json) printTable(rows);
  // Every service is shown; one that kept the list waiting past its part still fails the run.
  const auto slow = std::find(late.begin(), late.end(), true);
  if (slow == late.end()) return kSucceeded;
  return timedOut("list: " + printable(services[slow - late.begin()].name));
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
