/*
 * Tests SharedQueue, a queue of messages in shared memory. Threads, forked children and parent
 * processes can put and take messages on the same queue, each call waiting until its deadline. The
 * first constructor argument bounds the number of messages, and 0 means no such bound. The second
 * bounds the byte room. The tests cover FIFO order, both limits, reuse of freed room, wake-ups
 * across processes, and recovery after a peer is killed mid-call.
 */
#include "core/shared_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace orvane::core {

namespace {

using namespace std::chrono_literals;

// Turns a relative wait into the absolute deadline that put, get and wait_ready take.
SharedQueue::Deadline in(std::chrono::milliseconds ms) { return SharedQueue::Clock::now() + ms; }

std::string taken(SharedQueue& q, std::chrono::milliseconds wait = 5000ms) {
  std::string message;
  if (!q.get(message, in(wait))) return "<none>";
  return message;
}

int exit_code(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal is reported as 128 plus the signal number; for SIGKILL that is 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(SharedQueue, KeepsOrderAndHoldsAtMostMaxsize) {
  SharedQueue q(2, 1 << 16);
  EXPECT_TRUE(q.put("one", in(0ms)));
  EXPECT_TRUE(q.put(std::string(1000, 'x'), in(0ms)));
  const auto started = SharedQueue::Clock::now();
  EXPECT_FALSE(q.put("three", in(50ms)));  // full: waits out its time
  // The failed put must have waited out its whole deadline rather than failing at once.
  EXPECT_GE(SharedQueue::Clock::now() - started, 50ms);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(taken(q), "one");
  EXPECT_EQ(taken(q).size(), 1000u);
  EXPECT_EQ(taken(q, 20ms), "<none>");
  EXPECT_TRUE(q.put("", in(0ms)));  // an empty message is a message
  EXPECT_EQ(taken(q), "");
}

TEST(SharedQueue, WithoutABoundWaitsOnlyForBytes) {
  SharedQueue q(0, 1 << 14);
  int put = 0;
  while (q.put(std::string(1000, 'm'), in(0ms))) ++put;
  EXPECT_GT(put, 10);
  EXPECT_EQ(taken(q).size(), 1000u);  // room again
  EXPECT_TRUE(q.put(std::string(1000, 'm'), in(0ms)));
  // A message bigger than largest() can never fit, so put throws instead of waiting.
  EXPECT_THROW(q.put(std::string(q.largest() + 1, 'z'), in(0ms)), std::length_error);
}

TEST(SharedQueue, RoomIsReusedOverManyRounds) {
  SharedQueue q(3, 1 << 20);
  // Over 20000 rounds, messages of up to 4999 bytes add up to far more than 1 MiB. The loop
  // succeeds only if room freed by get is used again.
  for (int round = 0; round < 20000; ++round) {
    ASSERT_TRUE(q.put(std::string(static_cast<std::size_t>(round % 5000), 'a' + round % 26), in(1000ms)));
    if (round % 3 == 2)
      for (int i = 0; i < 3; ++i) ASSERT_NE(taken(q), "<none>");
  }
}

TEST(SharedQueue, AForkedChildWakesAWaitingParentAndBack) {
  // Both queues exist before fork, so parent and child use the same shared memory.
  SharedQueue there(1), back(1);
  const pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 1000; ++i) {
      std::string m;
      if (!there.get(m, in(10000ms)) || !back.put(m + "!", in(10000ms))) _exit(1);
    }
    _exit(0);
  }
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(there.put(std::to_string(i), in(10000ms)));
    ASSERT_EQ(taken(back, 10000ms), std::to_string(i) + "!");
  }
  EXPECT_EQ(exit_code(child), 0);
}

TEST(SharedQueue, ReadinessIsSeenWithoutTakingAndWaitsOutItsTime) {
  SharedQueue q(1);
  EXPECT_FALSE(q.wait_ready(in(20ms)));
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    q.put("late", in(0ms));
  });
  EXPECT_TRUE(q.wait_ready(in(5000ms)));
  later.join();
  // wait_ready only reports that a message is there; it does not take it.
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(taken(q), "late");
}

TEST(SharedQueue, AKilledWaiterLeavesTheQueueWorking) {
  SharedQueue q(1);
  const pid_t child = fork();
  if (child == 0) {
    std::string m;
    q.get(m, std::nullopt);  // waits for ever
    _exit(0);
  }
  std::this_thread::sleep_for(50ms);
  kill(child, SIGKILL);
  EXPECT_EQ(exit_code(child), 128 + SIGKILL);
  EXPECT_TRUE(q.put("after", in(1000ms)));
  EXPECT_EQ(taken(q), "after");
}

TEST(SharedQueue, PeersKilledAtAnyMomentNeverBreakIt) {
  // Children put and take as fast as they can and are killed at random moments, some of them
  // while they hold the mutex; every message read back is whole and the queue keeps working.
  SharedQueue q(4, 1 << 20);
  for (int round = 0; round < 30; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      for (std::uint32_t i = 0;; ++i) {
        // Each message is a single repeated letter, so a torn or mixed message shows up as a
        // second character.
        const std::string m(100 + i % 3000, static_cast<char>('a' + i % 26));
        q.put(m, in(100ms));
        std::string back;
        q.get(back, in(100ms));
        // Exit code 3 tells a torn message apart from the expected SIGKILL.
        if (back.find_first_not_of(back.empty() ? ' ' : back[0]) != std::string::npos) _exit(3);
      }
    }
    // The delay varies by round to hit different moments. For round 25 it is 200 + 3425 % 3000 =
    // 625 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + round * 137 % 3000));
    kill(child, SIGKILL);
    ASSERT_EQ(exit_code(child), 128 + SIGKILL);
    std::string m;
    // Drains whatever the killed child left behind, checking that each message is whole.
    while (q.get(m, in(0ms)))
      ASSERT_EQ(m.find_first_not_of(m[0]), std::string::npos) << "a message came back torn";
    ASSERT_TRUE(q.put("alive", in(1000ms)));
    ASSERT_EQ(taken(q), "alive");
  }
}

}  // namespace orvane::core
