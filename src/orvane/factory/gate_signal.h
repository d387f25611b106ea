#pragma once
// Wakes the task loop when the gate to the next task opens, instead of letting it idle for its
// pause: the time between two tasks. One for the process: a loop woken by another factory's gate
// looks at its own again and waits on.
#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvane::factory {

class GateSignal {
 public:
  // The count of openings so far, to wait past.
  std::uint64_t seen() {
    std::lock_guard lock(mutex_);
    return openings_;
  }

  void opened() {
    {
      std::lock_guard lock(mutex_);
      ++openings_;
    }
    changed_.notify_all();
  }

  // Waits with the GIL released until an opening after `seen`, at most `seconds`.
  void wait_past(std::uint64_t seen, double seconds) {
    pybind11::gil_scoped_release released;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return openings_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t openings_ = 0;
};

}  // namespace orvane::factory
