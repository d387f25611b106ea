#pragma once
#include <ctime>
#include <string>

namespace orvane::core {

// `seconds` in local time, formatted with strftime's `format`.
std::string local_time_text(std::time_t seconds, const char* format);

// The time-stamp text "%Y-%m-%d %H:%M:%S.mmm" in local time of `moment` seconds since the epoch
// (0 means now). The milliseconds are the fraction rounded to three decimals; a fraction that
// rounds up to a whole second gives "000" and the seconds stay as they are.
std::string timestamp_text(double moment);

// The current time in seconds since the epoch, with fraction.
double now_seconds();

}  // namespace orvane::core
