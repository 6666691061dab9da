// The daemon's diagnostics: one line each on standard error, prefixed with the program's name.
#pragma once

namespace ovix::servicemanager {

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ovix::servicemanager
