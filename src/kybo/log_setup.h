#pragma once
// The process's one log setup. Before configure() is called, lines of warning level and above go
// to standard error (as an unconfigured Python logging does); after it, every line at or above
// the configured level goes to the rotating files under the log directory. Safe from many threads
// and across fork(): the child keeps writing to the same files.
#include <spdlog/common.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kybo::logsetup {

// Numeric levels as in Python's logging.
enum Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

struct Config {
  std::string name;    // the log's name: the file stem and the first part of each line's name
  std::string dir;     // created when missing
  int level = Debug;   // lines below this level are dropped
  std::string when;    // "S", "M", "H", "D" or "midnight" (any case): a new file every period
  std::size_t count;   // files kept, the current one included; 0 keeps all
};

// Replaces the current setup. Throws std::invalid_argument for an unknown `when` and
// std::runtime_error when the directory or file cannot be made.
void configure(const Config& config);

// The spdlog level whose name labels a line of a numeric level.
spdlog::level::level_enum label(int level);

// False when a line of `level` would be dropped (cheap: lets callers skip the work).
bool enabled(int level);

// Writes one line named after `child` (the log's name, a dot and `child`; the log's name alone
// when `child` is empty). Touches no Python object: callers may release the GIL around it.
void write(int level, std::string_view child, std::string_view text);

}  // namespace kybo::logsetup
