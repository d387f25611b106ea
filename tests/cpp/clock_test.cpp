#include "core/clock.h"

#include <gtest/gtest.h>

#include <ctime>

using orvane::core::wall_ns;

TEST(Clock, WallNsAgreesWithTimeAndDoesNotGoBack) {
  const auto first = wall_ns();
  const auto second = wall_ns();
  EXPECT_LE(first, second);
  // Same second as the C library's clock (allowing for a tick in between).
  const auto seconds = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_LE(std::abs(second / 1'000'000'000 - seconds), 1);
}
