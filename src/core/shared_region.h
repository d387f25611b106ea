#pragma once
// Memory shared by a process and the children it forks: a header of its owner's kind, then an
// arena for the owner's values. Every such header carries a process-shared robust mutex, so that
// a peer killed while holding it hands it on instead of blocking the others for ever.
#include <pthread.h>

#include <cstddef>

namespace orvane::core {

class SharedRegion {
 public:
  // Room for a header of `header_size` bytes and an arena of at least `capacity` bytes, pages
  // reserved only as they are written. Throws std::system_error naming `what`.
  SharedRegion(std::size_t header_size, std::size_t capacity, const char* what);
  ~SharedRegion();
  SharedRegion(const SharedRegion&) = delete;
  SharedRegion& operator=(const SharedRegion&) = delete;

  void* header() const { return base_; }
  char* arena() const;
  std::size_t arena_size() const { return arena_size_; }

 private:
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t header_size_ = 0;
  std::size_t arena_size_ = 0;
};

// Makes `mutex` process-shared and robust.
void init_robust_mutex(pthread_mutex_t& mutex);
// Locks a robust mutex; true when its last holder died holding it, and the caller must mend
// what it guards and call pthread_mutex_consistent. Throws std::system_error naming `what`.
bool lock_robust(pthread_mutex_t& mutex, const char* what);

}  // namespace orvane::core
