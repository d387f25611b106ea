/*
 * Reads process figures from /proc: read_proc_file reads each file to its end, the private helpers
 * pick the parent pid and name out of a stat line, and rss_bytes reads statm. list_processes turns
 * every numeric /proc entry into a ProcessEntry, sorted by pid. descendants walks such a table
 * from one pid.
 */
#include "core/procstat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace orvane::core {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, int error) {
  throw fs::filesystem_error("cannot read", path, std::error_code(error, std::generic_category()));
}

fs::path proc_path(pid_t pid, const char* file) {
  return fs::path("/proc") / std::to_string(pid) / file;
}

// The kernel's short name (at most 15 characters); a longer program name is taken from the
// command line when the short name is its prefix, so that long names still match.
std::string process_name(pid_t pid, std::string comm) {
  // The kernel cuts the short name at 15 characters, so a shorter one is whole: "postgres" comes
  // back unchanged without reading cmdline.
  if (comm.size() < 15) return comm;
  std::string cmdline;
  try {
    cmdline = read_proc_file(proc_path(pid, "cmdline"));
  } catch (const fs::filesystem_error&) {
    return comm;
  }
  // The program is the first NUL-separated argument, past its last '/'; with no '/', rfind gives
  // npos and npos + 1 is 0, so the whole word stays. From "/usr/bin/orvane-worker-pool\0-v", a
  // short name of "orvane-worker-p" yields "orvane-worker-pool".
  std::string program = cmdline.substr(0, cmdline.find('\0'));
  program = program.substr(program.rfind('/') + 1);
  return program.starts_with(comm) ? program : comm;
}

// Parent pid and short name from /proc/<pid>/stat: "pid (comm) state ppid ...". The name may
// itself hold blanks and parentheses, so it ends at the last ')'.
bool parse_stat(const std::string& stat, pid_t& ppid, std::string& comm) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  // Requires something after ") S ", where the ppid begins.
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
    return false;
  comm = stat.substr(open + 1, close - open - 1);
  const char* first = stat.data() + close + 4;  // skip ") S "
  // from_chars stops at the blank after the ppid; only a failure to read any digits is an error.
  const auto [end, error] = std::from_chars(first, stat.data() + stat.size(), ppid);
  return error == std::errc();
}

}  // namespace

std::string read_proc_file(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs that a forked child executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int error = errno;
      ::close(fd);
      fail(path, error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::uint64_t rss_bytes(pid_t pid) {
  // statm: size resident shared ... in pages.
  const std::string statm = read_proc_file(proc_path(pid, "statm"));
  // The first field is the total size and the second the resident pages. For "1000 250 ..." with
  // 4096-byte pages, the result is 250 × 4096 = 1,024,000 bytes.
  const auto blank = statm.find(' ');
  std::uint64_t pages = 0;
  if (blank == std::string::npos ||
      std::from_chars(statm.data() + blank + 1, statm.data() + statm.size(), pages).ec != std::errc())
    throw fs::filesystem_error("unreadable memory figures", proc_path(pid, "statm"),
                               std::make_error_code(std::errc::io_error));
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> table;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names made wholly of digits are processes, so "self" and any name with trailing letters
    // are skipped.
    if (error != std::errc() || end != name.data() + name.size()) continue;
    ProcessEntry process{pid, 0, {}};
    try {
      std::string comm;
      if (!parse_stat(read_proc_file(proc_path(pid, "stat")), process.ppid, comm)) continue;
      process.name = process_name(pid, std::move(comm));
    } catch (const fs::filesystem_error&) {
      continue;  // ended meanwhile
    }
    table.push_back(std::move(process));
  }
  std::sort(table.begin(), table.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return table;
}

// Depth-first with an explicit stack: a pid is recorded when its parent is taken off, and that
// parent was recorded earlier, so parents precede children. Each step scans the whole table. The
// pid == check keeps `pid` itself out of the result.
std::vector<pid_t> descendants(pid_t pid, const std::vector<ProcessEntry>& table) {
  std::vector<pid_t> found;
  std::vector<pid_t> parents{pid};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (const ProcessEntry& process : table) {
      if (process.ppid != parent || process.pid == pid) continue;
      found.push_back(process.pid);
      parents.push_back(process.pid);
    }
  }
  return found;
}

}  // namespace orvane::core
