/*
 * Checks process facts read from /proc. These are a process's resident size, which comes back in
 * bytes, and the process table, which lists the pid, parent and name of each process. It also
 * checks that descendants() walks down from a pid through that table. A Family of processes gives
 * the table a known child and grandchild to find.
 */
#include "core/procstat.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace core = orvane::core;

namespace {

// A child process with a grandchild, in a process group of their own, asleep until killed.
struct Family {
  // Pid of the forked child; it also becomes the process group id once the child calls setpgid(0,
  // 0).
  pid_t child = -1;
  int ready[2];
  Family() {
    EXPECT_EQ(pipe(ready), 0);
    child = fork();
    if (child == 0) {
      setpgid(0, 0);
      if (fork() == 0) {
        pause();
        _exit(0);
      }
      (void)!write(ready[1], "x", 1);
      // The child writes to the pipe only after setpgid and after forking the grandchild. The
      // parent's blocking read therefore returns only once both processes exist and share the new
      // group.
      pause();
      _exit(0);
    }
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
  }
  ~Family() {
    // A negative pid signals the whole group, child and grandchild alike; waitpid then reaps only
    // the direct child.
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
  }
};

}  // namespace

TEST(ProcStat, ResidentSizeOfThisProcess) {
  const auto rss = core::rss_bytes(getpid());
  // statm counts pages, so the byte figure must be a whole number of pages.
  EXPECT_GT(rss, 1u << 20);
  EXPECT_EQ(rss % static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)), 0u);
}

TEST(ProcStat, MissingProcessFailsWithItsErrno) {
  try {
    core::rss_bytes(0x3fffffff);
    FAIL() << "no error";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    // The error carries both the errno and the statm path it tried, with the pid written in
    // decimal.
    EXPECT_EQ(e.path1(), "/proc/1073741823/statm");
  }
}

TEST(ProcStat, TableListsThisProcessWithItsParentAndDescendants) {
  Family family;
  const auto table = core::list_processes();
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  const auto self = std::find_if(table.begin(), table.end(),
                                 [](const auto& p) { return p.pid == getpid(); });
  ASSERT_NE(self, table.end());
  EXPECT_EQ(self->ppid, getppid());
  // This is the name of the test binary itself.
  EXPECT_EQ(self->name, "core_tests");

  const auto below = core::descendants(getpid(), table);
  ASSERT_EQ(below.size(), 2u);  // the child, then the grandchild
  EXPECT_EQ(below[0], family.child);
  // The grandchild is the last process in the family, so nothing lies below it.
  EXPECT_EQ(core::descendants(below[1], table).size(), 0u);
}
