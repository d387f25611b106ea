#pragma once
#include <cstdint>

namespace orvane::core {

// Nanoseconds since the Unix epoch from the wall clock (what time.time_ns() reports).
std::int64_t wall_ns();

}  // namespace orvane::core
