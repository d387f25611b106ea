#include "core/stop_request.h"

#include <gtest/gtest.h>

#include <csignal>

using orvane::core::StopRequest;

namespace {

volatile std::sig_atomic_t earlier_handler_ran = 0;
extern "C" void earlier_handler(int) { earlier_handler_ran = 1; }

}  // namespace

TEST(StopRequest, ASignalOnlySetsTheFlagAndTheEarlierHandlingComesBack) {
  std::signal(SIGUSR1, earlier_handler);
  {
    StopRequest stop(SIGUSR1);
    EXPECT_FALSE(stop.asked());
    std::raise(SIGUSR1);
    EXPECT_TRUE(stop.asked());
    EXPECT_EQ(earlier_handler_ran, 0);
  }
  std::raise(SIGUSR1);
  EXPECT_EQ(earlier_handler_ran, 1);
  {
    StopRequest again(SIGUSR1);
    EXPECT_FALSE(again.asked());  // a new request starts cleared
  }
  std::signal(SIGUSR1, SIG_DFL);
}
