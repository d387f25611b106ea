#pragma once
// Machine-wide figures read from /proc: memory, processor use and network bytes. Failures throw
// std::filesystem::filesystem_error, as the process figures do.
#include <cstdint>
#include <mutex>

namespace orvane::core {

struct MachineMemory {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes a new program could have without swapping
  double used_percent() const;  // (total - available) / total, in percent with one decimal
};
MachineMemory machine_memory();

struct NetBytes {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};
// Bytes sent and received by every network interface since boot.
NetBytes net_bytes();

// Processor use in percent (one decimal) since the previous reading of the same meter; the first
// reading has nothing to compare with and gives 0.
class CpuMeter {
 public:
  double percent();

 private:
  std::mutex mutex_;
  std::uint64_t busy_ = 0, total_ = 0;
  bool primed_ = false;
};

}  // namespace orvane::core
