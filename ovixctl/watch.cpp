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

// As connectManager() does, for a watch.
std::unique_ptr<ovix::ServiceWatch> connectWatch(const Run& run, int timeoutMs, int* failed) {
  status_t status;
  std::string detail;
  auto watch = ovix::ServiceWatch::connect(run.address, &status, &detail, timeoutMs);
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

// The names of `wanted` that are not registered now; an error line's exit status when the
// manager cannot say.
int missingNow(ovix::ServiceManager& manager, const std::vector<std::string>& wanted,
               std::set<std::string>* missing) {
  missing->clear();
  for (const std::string& name : wanted) {
    ovix::ServiceOwner owner;
    const status_t status = manager.ownerOf(ovix::String16(name.c_str()), &owner);
    if (status == ovix::kNameNotFound) {
      missing->insert(name);
    } else if (status != kOk) {
      return requestFailed("wait", status);
    }
  }
  return kSucceeded;
}

}  // namespace

int runWait(const Run& run) {
  if (run.args.empty()) return fail(kMisuse, "wait: expected NAME...");
  // Only a limit that is asked for bounds the wait, and it bounds the whole of it.
  const Deadline deadline(run.limitMs(0));
  // Watching starts first, so that a name registered while the others are asked for is not
  // missed. The answers to those questions are the truth; events only say when to ask again.
  int failed;
  auto watch = connectWatch(run, deadline.limitMs(), &failed);
  if (!watch) return failed;
  auto manager = connectManager(run, deadline.limitMs(), &failed);
  if (!manager) return failed;
  std::set<std::string> missing;
  for (;;) {
    if ((failed = missingNow(*manager, run.args, &missing)) != kSucceeded) return failed;
    if (missing.empty()) return kSucceeded;
    // Until one of the missing names is registered.
    for (bool arrived = false; !arrived;) {
      ovix::ServiceEvent event;
      const status_t status = watch->next(&event, deadline.leftMs());
      if (status == ovix::kTimedOut) {
        std::string names;
        for (const std::string& name : missing) names += " " + printable(name);
        return fail(kFailed, "wait: timed out; not registered:" + names);
      }
      if (status != kOk) return fail(kFailed, "wait: the service manager went away");
      // Events were lost: ask again.
      arrived =
          event.kind == ovix::ServiceEvent::kLost ||
          (event.kind == ovix::ServiceEvent::kRegistered && missing.contains(event.name.toUtf8()));
      if (event.kind == ovix::ServiceEvent::kLost) {
        watch = connectWatch(run, deadline.limitMs(), &failed);
        if (!watch) return failed;
      }
    }
  }
}

int runMonitor(const Run& run) {
  std::vector<std::string> args = run.args;
  const std::optional<uint64_t> count = takeCount(args, 0, UINT32_MAX);
  if (!count) return fail(kMisuse, "monitor: --count takes a number from 1 to 4294967295");
  if (!args.empty()) return fail(kMisuse, "monitor: unexpected '" + printable(args[0]) + "'");
  int failed;
  auto watch = connectWatch(run, 0, &failed);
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
  }
  return kSucceeded;
}

}  // namespace ovixctl
