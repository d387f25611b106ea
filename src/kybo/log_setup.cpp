/*
 * Keeps one process-wide log destination behind a single mutex. configure() builds a rotating file
 * sink from a Config and swaps it in. write() filters by the atomic level, names the line after
 * the log and its child, and logs and flushes under the lock. Until configure() runs, a
 * standard-error sink shows lines of warning level and above. Fork handlers registered with the
 * hub lock the mutex across fork() and unlock it on both sides, so neither process starts with it
 * held.
 */
#include "log_setup.h"

#include <pthread.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/hourly_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "interval_sink.h"

namespace kybo::logsetup {

namespace {

// %P adds the process id, so lines that forked children write into the same file can be told
// apart.
constexpr const char* pattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] [pid %P] %v";

// Sinks are single-threaded; this one mutex serialises every write. It is held across fork() so
// that no thread of the parent owns it in the child. Every line is flushed at once, so the child
// inherits no buffered text that both processes would later write.
struct Hub {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::string name;                         // empty while unconfigured
  // Read without the lock by enabled() and write(), so a dropped line costs no locking; Warning
  // until configure() stores a new level.
  std::atomic<int> level{Warning};
};

Hub& hub() {
  // Never destroyed: threads may still log while the process exits.
  static Hub* const instance = [] {
    auto* h = new Hub;
    h->sink = std::make_shared<spdlog::sinks::stderr_sink_st>();
    h->sink->set_pattern(pattern);
    // Registered once, inside the one-time initialisation: the prepare handler takes the mutex and
    // both the parent and child handlers release it.
    pthread_atfork([] { hub().mutex.lock(); }, [] { hub().mutex.unlock(); },
                   [] { hub().mutex.unlock(); });
    return h;
  }();
  return *instance;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::shared_ptr<spdlog::sinks::sink> make_sink(const Config& c) {
  const std::string base = (std::filesystem::path(c.dir) / (c.name + ".log")).string();
  // The hourly and daily sinks take a uint16_t count, so a larger count is clamped to 65535;
  // IntervalFileSink is given c.count unclamped.
  const auto kept = static_cast<std::uint16_t>(
      std::min<std::size_t>(c.count, std::numeric_limits<std::uint16_t>::max()));
  // Lower-cased so that "MIDNIGHT" or "h" also match; the error message still shows the text as it
  // was given.
  const std::string when = lower(c.when);
  if (when == "s")
    return std::make_shared<IntervalFileSink>(base, std::chrono::seconds(1), c.count,
                                              "%Y-%m-%d_%H-%M-%S");
  if (when == "m")
    return std::make_shared<IntervalFileSink>(base, std::chrono::seconds(60), c.count,
                                              "%Y-%m-%d_%H-%M");
  // false keeps an existing file instead of truncating it; the daily sink below rotates at 00:00.
  if (when == "h") return std::make_shared<spdlog::sinks::hourly_file_sink_st>(base, false, kept);
  if (when == "d" || when == "midnight")
    return std::make_shared<spdlog::sinks::daily_file_sink_st>(base, 0, 0, false, kept);
  throw std::invalid_argument("Invalid rollover interval '" + c.when +
                              "' (expected S, M, H, D or midnight)");
}

}  // namespace

// Each level maps to the highest threshold it reaches, e.g. 35 gives warn, 60 gives critical and 5
// gives debug.
spdlog::level::level_enum label(int level) {
  if (level >= Critical) return spdlog::level::critical;
  if (level >= Error) return spdlog::level::err;
  if (level >= Warning) return spdlog::level::warn;
  if (level >= Info) return spdlog::level::info;
  return spdlog::level::debug;
}

void configure(const Config& config) {
  // The name becomes part of the file path, so a slash would place the file in a subdirectory
  // instead of directly in dir.
  if (config.name.empty() || config.name.find('/') != std::string::npos)
    throw std::invalid_argument("Invalid log name '" + config.name + "' (a file name is expected)");
  std::error_code ec;
  std::filesystem::create_directories(config.dir, ec);
  if (ec) throw std::runtime_error("Cannot create the log directory '" + config.dir + "': " + ec.message());
  std::shared_ptr<spdlog::sinks::sink> sink;
  // spdlog failures such as a file that cannot be opened are rethrown as runtime_error, the type
  // the header promises for such errors.
  try {
    sink = make_sink(config);
  } catch (const spdlog::spdlog_ex& e) {
    throw std::runtime_error(e.what());
  }
  // The sink is built and checked before the lock is taken, so a failing configure leaves the
  // previous setup in place.
  sink->set_pattern(pattern);
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  h.sink = std::move(sink);
  h.name = config.name;
  h.level.store(config.level, std::memory_order_relaxed);
}

bool enabled(int level) { return level >= hub().level.load(std::memory_order_relaxed); }

void write(int level, std::string_view child, std::string_view text) {
  Hub& h = hub();
  if (level < h.level.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(h.mutex);
  // Copied under the lock because configure() may replace the name. E.g. log "app" with child "db"
  // gives "app.db"; unconfigured with child "db" gives "db"; both empty give "root".
  std::string name = h.name;
  if (!child.empty()) {
    if (!name.empty()) name += '.';
    name += child;
  }
  if (name.empty()) name = "root";
  const spdlog::details::log_msg msg(spdlog::string_view_t(name),
                                     label(level), spdlog::string_view_t(text.data(), text.size()));
  try {
    h.sink->log(msg);
    // Flushed per line, so no buffered text is left for a forked child to write a second time.
    h.sink->flush();
  } catch (const std::exception& e) {
    // A full disk or a removed directory must not take the caller down with it.
    std::fprintf(stderr, "kybo: cannot write the log: %s\n", e.what());
  }
}

}  // namespace kybo::logsetup
