/*
 * Tests SharedTable, a key-value table in a fixed-size block of shared memory. Values are tagged
 * Text or Int. The table keeps keys in the order they were first set and frees the room of values
 * it replaces. It refuses anything too large with length_error. A forked child sees the parent's
 * table and changes it in place.
 */
#include "core/shared_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::core {

namespace {

// Builds a Text value, which keeps its content in bytes.
SharedTable::Value text(std::string s) {
  SharedTable::Value v;
  v.tag = SharedTable::Tag::Text;
  v.bytes = std::move(s);
  return v;
}

// Builds an Int value, which keeps its content in integer.
SharedTable::Value integer(std::int64_t n) {
  SharedTable::Value v;
  v.tag = SharedTable::Tag::Int;
  v.integer = n;
  return v;
}

}  // namespace

TEST(SharedTable, KeepsValuesAndTheOrderOfKeys) {
  SharedTable table(1 << 16);
  table.set("status", text("RUNNING"));
  table.set("ready", integer(0));
  table.set("status", text("SHUTDOWN"));
  // Setting "status" a second time changes its value but leaves it first in key order.
  EXPECT_EQ(table.keys(), (std::vector<std::string>{"status", "ready"}));
  EXPECT_EQ(table.get("status")->bytes, "SHUTDOWN");
  EXPECT_EQ(table.get("ready")->integer, 0);
  EXPECT_FALSE(table.get("missing"));
  EXPECT_TRUE(table.erase("status"));
  EXPECT_FALSE(table.erase("status"));
  EXPECT_EQ(table.keys(), (std::vector<std::string>{"ready"}));
  table.clear();
  EXPECT_EQ(table.size(), 0u);
}

TEST(SharedTable, ReplacedValuesGiveTheirRoomBack) {
  SharedTable table(1 << 16);
  for (int round = 0; round < 10000; ++round) {
    // Since round stays below 20000, the sizes run from 100 to 10099 bytes. Together they far
    // exceed 64 KiB, so the loop only succeeds if replaced values give back their room.
    table.set("waiter", text(std::string(static_cast<std::size_t>(100 + round % 20000), 'x')));
    table.set("other" + std::to_string(round % 7), text(std::string(500, 'y')));
  }
  // The last round is 9999, so the value holds 10099 bytes.
  EXPECT_EQ(table.get("waiter")->bytes.size(), 100u + 9999 % 20000);
}

TEST(SharedTable, RefusesWhatDoesNotFit) {
  SharedTable table(1 << 12);
  // 8192 bytes cannot fit in a 4096-byte table.
  EXPECT_THROW(table.set("big", text(std::string(1 << 13, 'z'))), std::length_error);
  EXPECT_THROW(table.set(std::string(SharedTable::kMaxKey + 1, 'k'), integer(1)), std::length_error);
  table.set("small", integer(1));  // a refused value leaves the table usable
  EXPECT_EQ(table.get("small")->integer, 1);
}

TEST(SharedTable, AForkedChildSeesAndChangesTheSameTable) {
  SharedTable table(1 << 16);
  table.set("ready", integer(1));
  const pid_t child = fork();
  if (child == 0) {
    // The child reads 1 and writes 2. The parent sees it after waitpid, which shows both processes
    // share one table.
    table.set("ready", integer(table.get("ready")->integer + 1));
    table.set("status", text("SHUTDOWN"));
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(table.get("ready")->integer, 2);
  EXPECT_EQ(table.get("status")->bytes, "SHUTDOWN");
}

}  // namespace orvane::core
