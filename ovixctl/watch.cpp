// wait and monitor: registrations as the manager sees them happen, never by asking again and again.
#include <cstdio>
#include <ctime>
#include <set>

#include <ovix/service_watch.h>
#include <ovix/text_output.h>

#include "ctl.h"
#include "json.h"

namespace ovixctl {
namespace {

using ovix::kOk;
using ovix::status_t;

// As connectManager() does, for a watch: connecting bounded by the run's deadline.
std::unique_ptr<ovix::ServiceWatch> connectWatch(const Run& run, int* failed) {
  status_t status;
  std::string detail;
  auto watch = ovix::ServiceWatch::connect(run.address, &status, &detail, run.deadline.limitMs());
  if (!watch) *failed = noManager(run, status, detail);
  return watch;
}

// UTC as ISO 8601 with milliseconds: 2026-12-09T06:50:01.123Z.
std::string isoTime(uint64_t msSinceEpoch) {
  const time_t seconds = static_cast<time_t>(msSinceEpoch / 1000);
  tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[48];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + length, sizeof text - length, ".%03uZ",
                static_cast<unsigned>(msSinceEpoch % 1000));
  return text;
}

// The names of `wanted` not known to be registered now: those the manager says are not, and
// those it could not be asked about (its status, kTimedOut say, is returned then).
status_t missingNow(ovix::ServiceManager& manager, const std::vector<std::string>& wanted,
                    std::set<std::string>* missing) {
  missing->clear();
  for (size_t i = 0; i < wanted.size(); ++i) {
    ovix::ServiceOwner owner;
    const status_t status = manager.ownerOf(ovix::String16(wanted[i].c_str()), &owner);
    if (status == ovix::kNameNotFound) {
      missing->insert(wanted[i]);
    } else if (status != kOk) {
      missing->insert(wanted.begin() + static_cast<ptrdiff_t>(i), wanted.end());
      return status;
    }
  }
  return kOk;
}

int waitTimedOut(const std::set<std::string>& missing) {
  std::string names;
  for (const std::string& name : missing) names += " " + printable(name);
  return fail(kFailed, "wait: timed out; not registered:" + names);
}

}  // namespace

int runWait(const Run& run) {
  if (run.args.empty()) return fail(kMisuse, "wait: expected NAME...");
  for (const std::string& name : run.args) {
    if (const int wrong = checkName("wait", name); wrong != kSucceeded) return wrong;
  }
  // Watching starts first, so that a name registered while the others are asked for is not
  // missed. The answers to those questions are the truth; events only say when to ask again.
  int failed;
  auto watch = connectWatch(run, &failed);
  if (!watch) return failed;
  auto manager = connectManager(run, &failed);
  if (!manager) return failed;
  std::set<std::string> missing;
  for (;;) {
    const status_t asked = missingNow(*manager, run.args, &missing);
    if (asked == ovix::kTimedOut) return waitTimedOut(missing);
    if (asked != kOk) return requestFailed("wait", asked);
    if (missing.empty()) return kSucceeded;
    // Until one of the missing names is registered. Events already queued count for nothing once
    // the deadline has passed: a manager could send one before every answer.
    for (bool arrived = false; !arrived;) {
      ovix::ServiceEvent event;
      const status_t status =
          run.deadline.passed() ? ovix::kTimedOut : watch->next(&event, run.deadline.leftMs());
      if (status == ovix::kTimedOut) return waitTimedOut(missing);
      if (status != kOk) return fail(kFailed, "wait: the service manager went away");
      // Events were lost: ask again.
      arrived =
          event.kind == ovix::ServiceEvent::kLost ||
          (event.kind == ovix::ServiceEvent::kRegistered && missing.contains(event.name.toUtf8()));
      if (event.kind == ovix::ServiceEvent::kLost) {
        watch = connectWatch(run, &failed);
        if (!watch) return failed;
      }
    }
  }
}

int runMonitor(const Run& run) {
  const std::optional<uint64_t> count = countOf(run, 0, UINT32_MAX);
  if (!count) return fail(kMisuse, "monitor: --count takes a number from 1 to 4294967295");
  if (!run.args.empty()) {
    return fail(kMisuse, "monitor: unexpected '" + printable(run.args[0]) + "'");
  }
  // The limit bounds connecting; events come when they come.
  int failed;
  auto watch = connectWatch(run, &failed);
  if (!watch) return failed;
  for (uint64_t printed = 0; *count == 0 || printed < *count; ++printed) {
    ovix::ServiceEvent event;
    const status_t status = watch->next(&event, -1);
    if (status != kOk) return fail(kFailed, "monitor: the service manager went away");
    if (event.kind == ovix::ServiceEvent::kLost) {
      return fail(kFailed, "monitor: events were lost: this monitor did not keep up");
    }
    const char* what = event.kind == ovix::ServiceEvent::kRegistered ? "registered" : "removed";
    const std::string name = event.name.toUtf8();
    const std::string time = isoTime(event.timeMs);
    if (run.json) {
      JsonObject object;
      object.add("event", std::string(what))
          .add("name", name)
          .add("pid", static_cast<int64_t>(event.who.pid))
          .add("uid", static_cast<int64_t>(event.who.uid))
          .add("time", time);
      out(object.line());
    } else {
      out(time + " " + what + " " + printable(name) + " pid " + std::to_string(event.who.pid) +
          " uid " + std::to_string(event.who.uid) + "\n");
    }
    ovix::aout.flush();  // each line as it happens, into a pipe too
    // Output that is lost ends the monitor: main() says so.
    if (ovix::aout.writeError() != 0) return kFailed;
  }
  return kSucceeded;
}

}  // namespace ovixctl
