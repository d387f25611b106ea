/*
 * Tests timestamp_text, which turns seconds since the epoch into "date time.milliseconds" text.
 * The fixture sets TZ to UTC and calls tzset so the expected text does not depend on the machine.
 * Afterwards it puts back the old TZ, or removes TZ if it was not set.
 */
#include "core/timetext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

using orvane::core::timestamp_text;

namespace {

class Timestamp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    // Tells an unset TZ apart from an empty one, so TearDown can unset it rather than set it to
    // "".
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace

TEST_F(Timestamp, MillisecondsFromTheFraction) {
  EXPECT_EQ(timestamp_text(1714563902.5), "2024-05-01 11:45:02.500");
  EXPECT_EQ(timestamp_text(1714563902.0), "2024-05-01 11:45:02.000");
  EXPECT_EQ(timestamp_text(1714563902.123), "2024-05-01 11:45:02.123");
  // 86400 seconds is exactly one day after the epoch.
  EXPECT_EQ(timestamp_text(86400), "1970-01-02 00:00:00.000");
}

TEST_F(Timestamp, RoundingUpDoesNotCarryIntoTheSeconds) {
  // A fraction of .9996 rounds to 1000 ms. The text shows .000 within the same second, not the
  // next second.
  EXPECT_EQ(timestamp_text(1714563902.9996), "2024-05-01 11:45:02.000");
}

TEST_F(Timestamp, ZeroMeansNow) {
  const std::string now = timestamp_text(0);
  // The text is 10 date characters, a space, 8 time characters, a dot and 3 digits, 23 in all,
  // with the dot at index 19.
  ASSERT_EQ(now.size(), 23u);
  EXPECT_EQ(now.substr(0, 2), "20");
  EXPECT_EQ(now[19], '.');
}

TEST_F(Timestamp, UnrepresentableMomentsAreRefused) {
  EXPECT_THROW(timestamp_text(std::numeric_limits<double>::quiet_NaN()), std::overflow_error);
  EXPECT_THROW(timestamp_text(std::numeric_limits<double>::infinity()), std::overflow_error);
  // 1e300 seconds is far beyond any time the calendar conversion can hold.
  EXPECT_THROW(timestamp_text(1e300), std::overflow_error);
}
