/*
 * Maps one anonymous shared region laid out as an aligned header followed by an aligned arena, and
 * locks the robust mutexes that headers keep there. A shared anonymous mapping made before fork()
 * is inherited by the children, so parent and children see the same pages.
 */
#include "core/shared_region.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/shared_arena.h"

namespace orvane::core {

SharedRegion::SharedRegion(std::size_t header_size, std::size_t capacity, const char* what)
    : header_size_(SharedArena::aligned(header_size)),
      arena_size_(SharedArena::aligned(std::max<std::size_t>(capacity, 4096))) {
  mapped_ = header_size_ + arena_size_;
  base_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
               -1, 0);
  if (base_ == MAP_FAILED) {
    base_ = nullptr;
    throw std::system_error(errno, std::generic_category(), what);
  }
}

SharedRegion::~SharedRegion() {
  if (base_ != nullptr) munmap(base_, mapped_);
}

char* SharedRegion::arena() const { return static_cast<char*>(base_) + header_size_; }

void init_robust_mutex(pthread_mutex_t& mutex) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

bool lock_robust(pthread_mutex_t& mutex, const char* what) {
  const int r = pthread_mutex_lock(&mutex);
  // On EOWNERDEAD the caller now holds the lock; unless it calls pthread_mutex_consistent before
  // unlocking, the mutex becomes unrecoverable for everyone.
  if (r == EOWNERDEAD) return true;
  if (r != 0) throw std::system_error(r, std::generic_category(), what);
  return false;
}

}  // namespace orvane::core
