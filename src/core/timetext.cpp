/*
 * Turns seconds since the epoch into local calendar text; timestamp_text appends milliseconds to
 * the whole seconds, and now_seconds reads the wall clock's nanoseconds.
 */
#include "core/timetext.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/clock.h"

namespace orvane::core {

std::string local_time_text(std::time_t seconds, const char* format) {
  std::tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr)
    throw std::overflow_error("time " + std::to_string(seconds) + " is out of the calendar's range");
  char buffer[128];
  // strftime returns 0 when the text does not fit the 128 bytes, which gives an empty string.
  const std::size_t size = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, size);
}

double now_seconds() { return static_cast<double>(wall_ns()) / 1e9; }

std::string timestamp_text(double moment) {
  if (moment == 0.0) moment = now_seconds();
  // The bound keeps the value well inside what the cast to time_t and the fraction's text can
  // carry.
  if (!std::isfinite(moment) || std::fabs(moment) > 1e15)
    throw std::overflow_error("time stamp of " + std::to_string(moment) + " seconds is out of range");
  const double whole = std::trunc(moment);
  // "%.3f" of the fraction is "0.123" (or "1.000" when it rounds up); its last three digits count.
  char fraction[16];
  // For a negative moment the fraction counts away from zero: -1.25 truncates to -1, leaving 0.25,
  // so "0.250" gives "250" after the seconds of -1.
  std::snprintf(fraction, sizeof fraction, "%.3f", std::fabs(moment - whole));
  std::string text = local_time_text(static_cast<std::time_t>(whole), "%Y-%m-%d %H:%M:%S");
  text += '.';
  text += std::string_view(fraction).substr(2, 3);
  return text;
}

}  // namespace orvane::core
