/*
 * Reads machine-wide figures from the kernel's /proc text files, each through read_proc_file, and
 * turns them into bytes and one-decimal percentages. Any file that lacks the expected fields
 * throws through unreadable(), so callers get no partial figures. CpuMeter alone keeps state
 * between calls: the busy and total tick counts of its previous reading, which each percent() call
 * compares against and then replaces.
 */
#include "core/machine.h"

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>

#include "core/procstat.h"

namespace orvane::core {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void unreadable(const char* path) {
  throw fs::filesystem_error("unreadable figures", path, std::make_error_code(std::errc::io_error));
}

// Rounds to one decimal: 12.345 becomes 123.45, rounds to 123, and gives 12.3.
double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

}  // namespace

double MachineMemory::used_percent() const {
  // An unset or zero total would divide by zero. With 8 GiB total and 6 GiB available, the result
  // is 25.0.
  if (total == 0) return 0.0;
  return one_decimal(100.0 * static_cast<double>(total - available) / static_cast<double>(total));
}

MachineMemory machine_memory() {
  std::istringstream in(read_proc_file("/proc/meminfo"));
  MachineMemory figures;
  bool have_total = false, have_available = false;
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  // Each line reads as "MemTotal:   16384 kB". The key and number are read, then getline swallows
  // the unit, so 16384 becomes 16777216 bytes.
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemTotal:") figures.total = kib * 1024, have_total = true;
    if (key == "MemAvailable:") figures.available = kib * 1024, have_available = true;
  }
  if (!have_total || !have_available) unreadable("/proc/meminfo");
  return figures;
}

NetBytes net_bytes() {
  std::istringstream in(read_proc_file("/proc/net/dev"));
  std::string line;
  NetBytes bytes;
  // Two header lines, then "iface: rx_bytes rx_packets ... (8 receive fields) tx_bytes ...".
  for (int header = 0; header < 2 && std::getline(in, line); ++header) {
  }
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t value = 0, received = 0, sent = 0;
    // After the colon, field 0 is received bytes and field 8, after the eight receive fields, is
    // sent bytes. A line with fewer than nine numbers fails the stream and throws below.
    for (int i = 0; i < 9 && fields >> value; ++i) {
      if (i == 0) received = value;
      if (i == 8) sent = value;
    }
    if (!fields) unreadable("/proc/net/dev");
    // Every line with a colon is added, so loopback counts too.
    bytes.received += received;
    bytes.sent += sent;
  }
  return bytes;
}

double CpuMeter::percent() {
  std::istringstream in(read_proc_file("/proc/stat"));
  std::string cpu;
  in >> cpu;
  if (cpu != "cpu") unreadable("/proc/stat");
  // user nice system idle iowait irq softirq steal (guest time is already in user and nice)
  std::uint64_t field[8] = {};
  for (auto& f : field)
    if (!(in >> f)) unreadable("/proc/stat");
  std::uint64_t total = 0;
  for (auto f : field) total += f;
  // Busy time is everything but idle and iowait.
  const std::uint64_t busy = total - field[3] - field[4];
  std::lock_guard<std::mutex> held(mutex_);
  double result = 0.0;
  // The first reading, or a total that has not grown, gives 0. Say the previous reading was busy
  // 1000 of 5000 and this one is 1300 of 6000: that is 300 of 1000, or 30.0. std::min keeps a busy
  // count that fell from wrapping round to a huge difference.
  if (primed_ && total > total_)
    result = one_decimal(100.0 * static_cast<double>(busy - std::min(busy, busy_)) /
                         static_cast<double>(total - total_));
  busy_ = busy;
  total_ = total;
  primed_ = true;
  return result;
}

}  // namespace orvane::core
