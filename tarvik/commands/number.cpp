#include "commands/number.h"

namespace tarvik {

uint32_t parseNumber32(const char* text) {
  constexpr int64_t kLowest = -2147483648LL;
  constexpr int64_t kHighest = 4294967295LL;
  const char* p = text;
  // The white space of the C locale, as isspace sees it there.
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Saturates just past the range, so long inputs cannot overflow.
    if (magnitude <= kHighest) magnitude = magnitude * 10 + (*p - '0');
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value < kLowest) value = kLowest;
  if (value > kHighest) value = kHighest;
  return static_cast<uint32_t>(value);
}

}  // namespace tarvik
