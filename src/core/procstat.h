#pragma once
// Process figures read from /proc. Failures throw std::filesystem::filesystem_error carrying the
// errno (ENOENT for a process that does not exist, EACCES when access is denied) and the path.
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvane::core {

// The whole text of a file of /proc (their sizes read as 0, so it is read to its end).
std::string read_proc_file(const std::filesystem::path& path);

struct ProcessEntry {
  pid_t pid;
  pid_t ppid;
  std::string name;
};

// Resident set size of process `pid` in bytes.
std::uint64_t rss_bytes(pid_t pid);

// Every running process, by increasing pid. Processes that end while the table is read are left out.
std::vector<ProcessEntry> list_processes();

// The descendants of `pid` (children, their children, ...), parents before their children.
std::vector<pid_t> descendants(pid_t pid, const std::vector<ProcessEntry>& table);

}  // namespace orvane::core
