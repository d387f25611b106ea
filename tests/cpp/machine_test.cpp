/*
 * Checks machine figures for consistency: available memory is at most the total and usage lies
 * within 0..100 percent, network byte counters do not go back between reads, and a CPU meter reads
 * 0 first and then, 20 ms later, a percent.
 */
#include "core/machine.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace orvane::core {

TEST(MachineFigures, MemoryIsConsistent) {
  const MachineMemory memory = machine_memory();
  EXPECT_GT(memory.total, 0u);
  EXPECT_LE(memory.available, memory.total);
  EXPECT_GE(memory.used_percent(), 0.0);
  EXPECT_LE(memory.used_percent(), 100.0);
}

TEST(MachineFigures, NetworkCountersNeverGoBack) {
  const NetBytes before = net_bytes();
  const NetBytes after = net_bytes();
  EXPECT_GE(after.sent, before.sent);
  EXPECT_GE(after.received, before.received);
}

TEST(MachineFigures, FirstCpuReadingIsZeroThenAPercent) {
  CpuMeter meter;
  EXPECT_EQ(meter.percent(), 0.0);
  usleep(20000);
  const double later = meter.percent();
  EXPECT_GE(later, 0.0);
  EXPECT_LE(later, 100.0);
}

}  // namespace orvane::core
