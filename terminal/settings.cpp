/*
 * Parses a typed number up to its first non-digit, so "2,0" gives 2.
 */
#include "terminal/settings.h"

namespace torvane {

int answer_number(const char* text) {
  constexpr int kCap = 99999;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Clamped at each digit, the product never exceeds 999999.
    if (value > kCap) value = kCap;
  }
  return negative ? -value : value;
}

}  // namespace torvane
