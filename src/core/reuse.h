#pragma once
// A buffer per thread that keeps its memory between calls, so large texts do not fault in fresh
// pages every time. A call made while the thread's buffer is in use (a finaliser running in the
// middle of a call), or one that asks for a fresh buffer, gets one of its own.
#include <cstddef>
#include <memory>

namespace orvane::core {

// Texts beyond this size get a buffer of their own, freed after the call.
inline constexpr std::size_t kept_capacity = std::size_t{64} << 20;

template <typename T>
class Reused {
 public:
  explicit Reused(bool fresh = false) {
    thread_local Slot slot;
    if (fresh || slot.busy) {
      own_ = std::make_unique<T>();
      item_ = own_.get();
    } else {
      slot.busy = true;
      slot_ = &slot;
      item_ = &slot.item;
    }
  }
  ~Reused() {
    if (slot_ != nullptr) slot_->busy = false;
  }
  Reused(const Reused&) = delete;
  Reused& operator=(const Reused&) = delete;

  T& operator*() { return *item_; }
  T* operator->() { return item_; }

 private:
  struct Slot {
    T item;
    bool busy = false;
  };
  Slot* slot_ = nullptr;
  std::unique_ptr<T> own_;
  T* item_;
};

}  // namespace orvane::core
