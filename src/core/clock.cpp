/*
 * Reads the system wall clock as signed nanoseconds since the epoch.
 */
#include "core/clock.h"

#include <chrono>

namespace orvane::core {

std::int64_t wall_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace orvane::core
