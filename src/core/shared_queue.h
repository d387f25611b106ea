#pragma once
// A bounded first-in first-out queue of messages (byte strings) in memory shared by a process and
// the children it forks: the pipeline's stage queues. One process-shared robust mutex guards it
// and is held only while bytes are copied; waiting is done on futex words outside it, so a peer
// killed while it waits leaves nothing behind. A peer killed while it holds the mutex leaves the
// queue usable: if it died in the middle of a change, the queue is emptied (the messages in it
// at that moment are lost, never read back half-written).
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/shared_arena.h"
#include "core/shared_region.h"

namespace orvane::core {

class SharedQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;  // nothing: wait for ever

  // Address space for the messages in the queue at one time; pages are used once written.
  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 30;

  // maxsize: the most messages at once, 0 for no bound. Throws std::system_error.
  explicit SharedQueue(std::size_t maxsize, std::size_t capacity = kDefaultCapacity);
  SharedQueue(const SharedQueue&) = delete;
  SharedQueue& operator=(const SharedQueue&) = delete;

  // Appends `message`, waiting for room until `deadline`; false when none came in time. Throws
  // std::length_error for a message larger than the queue can ever hold.
  bool put(std::string_view message, Deadline deadline);
  // Takes the oldest message into `message`, waiting for one until `deadline`; false when none
  // came in time.
  bool get(std::string& message, Deadline deadline);
  // Whether a message is there to take, waiting for one until `deadline`.
  bool wait_ready(Deadline deadline);

  std::size_t size() const;
  std::size_t maxsize() const { return maxsize_; }
  // The largest message the queue can hold.
  std::size_t largest() const;

 private:
  struct Header;
  struct Signal;
  static const Signal kItems;  // a message was put
  static const Signal kRoom;   // a message was taken
  class Held;
  // Tries `attempt` under the mutex until it succeeds or `deadline` passes, waiting for a change
  // of `wait_on` between tries; a success announces itself on `announce`, if given.
  template <typename Try>
  bool repeat(Try attempt, Signal wait_on, const Signal* announce, Deadline deadline);
  Header* header() const;
  SharedArena arena() const;
  void recover() const;
  // Waits until `word` no longer holds `seen`, a wake-up or the deadline (waking early is fine:
  // callers look again).
  static void wait_change(std::atomic<std::uint32_t>& word, std::uint32_t seen, Deadline deadline);
  static void wake(std::atomic<std::uint32_t>& word);

  SharedRegion region_;
  std::size_t maxsize_ = 0;
};

}  // namespace orvane::core
