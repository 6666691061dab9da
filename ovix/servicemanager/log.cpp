#include "log.h"

#include <cstdarg>
#include <cstdio>

#include <unistd.h>

namespace ovix::servicemanager {

void logLine(const char* format, ...) {
  // One write per line, so lines from a busy daemon never interleave.
  char line[512];
  int length = std::snprintf(line, sizeof line, "ovix-servicemanager: ");
  va_list args;
  va_start(args, format);
  length +=
      std::vsnprintf(line + length, sizeof line - static_cast<size_t>(length) - 1, format, args);
  va_end(args);
  if (length > static_cast<int>(sizeof line) - 2) length = static_cast<int>(sizeof line) - 2;
  // Names come from peers: a control character in one must not start a forged line of its own.
  for (int i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20 || byte == 0x7F) line[i] = '?';
  }
  line[length++] = '\n';
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line, static_cast<size_t>(length));
}

}  // namespace ovix::servicemanager
