/*
 * Connects to a service manager's socket, asks to watch it, and then reads the events it sends:
 * services registered or removed, or the watch lost. connect spends one deadline on the connect,
 * the greeting and the request's answer, and hands back a watch only when the manager's own answer
 * is kOk. State holds the socket and a frame reader that keeps a partly read frame between calls
 * of next. next polls the socket, reads without blocking, and turns one event frame into a
 * ServiceEvent; anything else closes the socket, so every later call returns kDeadObject.
 */
#include <ovix/service_watch.h>

#include <poll.h>

#include <ovix/deadline.h>

#include "client/exchange.h"
#include "wire/frame.h"
#include "wire/manager_connection.h"
#include "wire/manager_protocol.h"
#include "wire/socket.h"

namespace ovix {

struct ServiceWatch::State {
  UniqueFd fd;
  wire::FrameReader reader{wire::Descriptors::kFromManager};
};

std::unique_ptr<ServiceWatch> ServiceWatch::connect(const std::string& path, status_t* status,
                                                    std::string* detail, int timeoutMs) {
  auto state = std::make_unique<State>();
  // One limit for connecting, the greeting and the answer: a manager that greets just inside it
  // must not get it again for the answer.
  const Deadline deadline = Deadline::in(timeoutMs);
  PosixError error;
  // Passed in and out: the request below is framed with whatever version the connect leaves here.
  uint8_t version = wire::kVersion3;
  state->fd = wire::connectToManager(
      path, &error, deadline.isSet() ? deadline.limitMs() : wire::kGreetingTimeoutMs, &version);
  // Filled even on success; a refused watch overwrites it below.
  if (detail) *detail = error.message;
  status_t outcome = error.status;
  if (state->fd.valid()) {
    wire::FrameHeader request;
    request.version = version;
    request.code = manager::kWatch;
    // Version 4 and later frames carry an id for matching the answer; older ones send 0.
    request.id = version >= wire::kVersion4 ? 1 : 0;
    wire::Frame answer;
    bool inStep;
    // A connect that used up the whole limit makes no exchange at all.
    outcome = deadline.passed() ? kTimedOut
                                : exchangeFrames(state->fd.get(), request, Parcel(), &answer,
                                                 &inStep, wire::Descriptors::kFromManager,
                                                 deadline.limitMs());
    // The exchange worked; the manager's own status now decides.
    if (outcome == kOk) outcome = answer.header.status;
    if (outcome != kOk && detail) {
      *detail = path + ": the service manager would not be watched (" +
                std::string(statusName(outcome)) + ")";
    }
  }
  if (status) *status = outcome;
  // On failure the state goes here, and its socket with it.
  if (outcome != kOk) return nullptr;
  return std::unique_ptr<ServiceWatch>(new ServiceWatch(std::move(state)));
}

ServiceWatch::ServiceWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

ServiceWatch::~ServiceWatch() = default;

int ServiceWatch::descriptor() const {
  return state_->fd.get();
}

status_t ServiceWatch::next(ServiceEvent* event, int timeoutMs) {
  if (!state_->fd.valid()) return kDeadObject;
  // The limit is the whole wait's: a manager that drips the pieces of a frame must not get it
  // again for each.
  const Deadline deadline = Deadline::in(timeoutMs);
  for (;;) {
    pollfd p{state_->fd.get(), POLLIN, 0};
    // Negative waits without end, zero only looks; otherwise what is left: with 500 ms and 200
    // spent on a dripped frame, the next poll waits 300.
    const int waitMs = timeoutMs < 0 ? -1 : timeoutMs == 0 ? 0 : deadline.leftMs();
    const int ready = retryOnEintr([&] { return ::poll(&p, 1, waitMs); });
    if (ready == 0) return kTimedOut;
    wire::Frame frame;
    const status_t status = state_->reader.read(state_->fd.get(), &frame, /*nonBlocking=*/true);
    // A partial frame stays in the reader; poll again for the rest.
    if (status == kPending || status == kWouldBlock) continue;
    if (status == kOk && frame.header.kind == wire::FrameKind::kEvent) {
      ParcelReader in(frame.payload);
      switch (frame.header.code) {
        case manager::kLost:
          *event = ServiceEvent{ServiceEvent::kLost, String16(), 0, {}, 0};
          return kOk;
        case manager::kRegistered:
        case manager::kRemoved:
          event->kind = frame.header.code == manager::kRegistered ? ServiceEvent::kRegistered
                                                                  : ServiceEvent::kRemoved;
          // Name, then owner, then time, in that order; a short or bad field falls to the break
          // and closes the watch.
          if (in.readString16(&event->name) == kOk &&
              manager::readOwner(in, &event->host, &event->who) == kOk &&
              manager::readUint64(in, &event->timeMs) == kOk) {
            return kOk;
          }
          break;
        default:
          break;
      }
    }
    // The manager went away, or sent what no watcher expects: it is done with either way.
    state_->fd.reset();
    return kDeadObject;
  }
}

}  // namespace ovix
