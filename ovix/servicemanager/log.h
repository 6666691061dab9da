// The daemon's diagnostics: one line each on standard error, prefixed with the program's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <sys/types.h>

namespace ovix::servicemanager {

// Writes one line. Control characters (C0, DEL and C1) in it are replaced with '?', since names
// that peers chose are quoted in lines and must not start or forge lines of their own.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines that peers cause, rate-limited per user, so that one user cannot flood the log: each user
// may cause `burst` lines at once and `perSecond` more each second. When a user's lines come
// through again, a line first says how many were dropped.
class PeerLog {
 public:
  PeerLog(double perSecond = 5, double burst = 20) : perSecond_(perSecond), burst_(burst) {}

  void line(uid_t uid, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Reports users whose lines were dropped and who may log again; call now and then.
  void flush();

  // The clock, in seconds; replaceable for tests.
  double (*now)() = monotonicSeconds;
  static double monotonicSeconds();

 private:
  struct Budget {
    double tokens = 0;
    double updated = 0;
    uint64_t dropped = 0;
  };
  bool take(uid_t uid, Budget& budget);
  void reportDropped(uid_t uid, Budget& budget);

  const double perSecond_;
  const double burst_;
  std::unordered_map<uid_t, Budget> budgets_;
};

}  // namespace ovix::servicemanager
