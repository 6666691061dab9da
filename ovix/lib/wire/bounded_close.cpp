#include "wire/bounded_close.h"

#include <csignal>
#include <ctime>
#include <mutex>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ovix {
namespace {

// The signal's handler does nothing: only its arrival matters.
void ignoreInterrupt(int) {}

// True when the signal has a handler: the program's own, if it has one (that serves as well), else
// ours. Asked at each close, as a program may change it: an ignored signal is taken over, since a
// process started with it ignored (as some launchers leave the real-time signals) would otherwise
// wait on every close, and a signal whose handler does nothing changes nothing else for it.
bool handlerInstalled() {
  struct sigaction current {};
  if (::sigaction(closeInterruptSignal(), nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 ||
      (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
    return true;
  }
  struct sigaction ours {};
  ours.sa_handler = ignoreInterrupt;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = 0;  // no SA_RESTART: the waits it reaches end
  return ::sigaction(closeInterruptSignal(), &ours, nullptr) == 0;
}

// This thread's timer, made when it first closes so, and gone with the thread.
class ThreadTimer {
 public:
  ~ThreadTimer() {
    if (made_ && pid_ == ::getpid()) ::timer_delete(timer_);
  }
  // Null when the system will not make one.
  timer_t* get() {
    if (made_ && pid_ == ::getpid()) return &timer_;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = closeInterruptSignal();
    event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));  // the C library names it not
    made_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;     // a fork's child makes anew
    pid_ = ::getpid();
    return made_ ? &timer_ : nullptr;
  }

 private:
  timer_t timer_{};
  bool made_ = false;
  pid_t pid_ = 0;
};

thread_local ThreadTimer tTimer;

}  // namespace

int closeInterruptSignal() {
  // High among the real-time signals, which programs take from the bottom; not the last three,
  // which a user-mode emulator (as the ARM stage's) keeps for itself and never delivers.
  return SIGRTMAX - 3;
}

void closeWithoutWaiting(UniqueFd fd) {
  if (!fd.valid()) return;
  timer_t* timer = handlerInstalled() ? tTimer.get() : nullptr;
  if (!timer) {
    fd.reset();
    return;
  }
  sigset_t interrupt, before;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, closeInterruptSignal());
  ::pthread_sigmask(SIG_UNBLOCK, &interrupt, &before);
  const itimerspec everyMillisecond{{0, 1000000}, {0, 1000000}};
  ::timer_settime(*timer, 0, &everyMillisecond, nullptr);
  fd.reset();  // what the queue held is released here, each wait cut short by the next signal
  const itimerspec off{};
  ::timer_settime(*timer, 0, &off, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace ovix
