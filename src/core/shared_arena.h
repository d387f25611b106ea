#pragma once
// A first-fit allocator over a region of memory shared by a process and the children it forks,
// whose bookkeeping lives in the region itself (the head of the free list in a word the caller
// keeps in its shared header). Free blocks are kept in address order and merged with their
// neighbours, so room is reused from the start of the region and few pages are ever touched; a
// large block given back also gives its pages back to the system. Callers serialise all calls
// under their own process-shared lock.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane::core {

class SharedArena {
 public:
  SharedArena(char* region, std::size_t size, std::uint64_t* free_list)
      : region_(region), size_(size), free_list_(free_list) {}

  // Makes the whole region one free block, forgetting every allocation.
  void format();
  // The offset of `bytes` usable bytes, or nothing when no free block is large enough.
  std::optional<std::uint64_t> allocate(std::size_t bytes);
  void release(std::uint64_t offset);
  char* at(std::uint64_t offset) const { return region_ + offset; }
  // The most bytes one allocation can ever have.
  std::size_t largest() const;

  // Region sizes are multiples of this.
  static constexpr std::size_t kAlign = 16;
  static std::size_t aligned(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

 private:
  char* region_;
  std::size_t size_;
  std::uint64_t* free_list_;
};

}  // namespace orvane::core
