/*
 * Tests StopRequest. While it lives, the given signal only sets a flag that asked() reports. When
 * it is destroyed, the signal's earlier handling is back in place, and a child forked while it
 * lived has that earlier handling.
 */
#include "core/stop_request.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

using orvane::core::StopRequest;

namespace {

// sig_atomic_t lets the handler set this safely; the test reads it afterwards.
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
    // While the request is in place, the earlier handler is not called as well.
    EXPECT_EQ(earlier_handler_ran, 0);
  }
  std::raise(SIGUSR1);
  EXPECT_EQ(earlier_handler_ran, 1);
  {
    StopRequest again(SIGUSR1);
    EXPECT_FALSE(again.asked());  // a new request starts cleared
  }
  // Leaves SIGUSR1 at its default so later tests start clean.
  std::signal(SIGUSR1, SIG_DFL);
}

TEST(StopRequest, AChildForkedMeanwhileHasTheEarlierHandling) {
  std::signal(SIGUSR1, earlier_handler);
  earlier_handler_ran = 0;
  {
    StopRequest stop(SIGUSR1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::raise(SIGUSR1);
      // Exits 0 only if the earlier handler ran in the child and the child's flag stayed clear.
      _exit(earlier_handler_ran == 1 && !stop.asked() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's signal did not reach the parent's flag.
    EXPECT_FALSE(stop.asked());
    std::raise(SIGUSR1);
    EXPECT_TRUE(stop.asked());
  }
  std::signal(SIGUSR1, SIG_DFL);
}
