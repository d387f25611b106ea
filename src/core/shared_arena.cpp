/*
 * Hands out and takes back blocks addressed by offsets into the region, so the same offsets are
 * valid in every process mapping it. Each block starts with a Block header. allocate splits the
 * first large enough free block, and release reinserts a block in address order and merges it with
 * contiguous neighbours on both sides.
 */
#include "core/shared_arena.h"

#include <sys/mman.h>
#include <unistd.h>

namespace orvane::core {

namespace {

// A block: its size (header included) and, while free, the offset of the next free block.
struct Block {
  std::uint64_t size;
  std::uint64_t next;
};
constexpr std::uint64_t kNone = ~0ull;
constexpr std::size_t kBlockHeader = sizeof(Block);
// A block given back whose pages span at least this many bytes returns them to the system.
constexpr std::size_t kGiveBackBytes = 256 * 1024;

// Frees the whole pages inside [begin, end): their contents are no longer needed.
void give_back(char* begin, char* end) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Rounds begin up and end down to page boundaries, so only whole pages are dropped. With
  // 4096-byte pages, 5000..20000 gives 8192..16384.
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) / page * page;
  // MADV_REMOVE frees the backing of a shared mapping; those pages read back as zeros.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_REMOVE);
}

}  // namespace

void SharedArena::format() {
  auto* first = reinterpret_cast<Block*>(region_);
  first->size = size_;
  first->next = kNone;
  *free_list_ = 0;
}

std::size_t SharedArena::largest() const { return size_ - kBlockHeader; }

std::optional<std::uint64_t> SharedArena::allocate(std::size_t bytes) {
  if (bytes > largest()) return std::nullopt;
  // The header is added and the total rounded up, so 100 bytes need 116, which rounds to 128.
  const std::size_t need = aligned(bytes + kBlockHeader);
  std::uint64_t* link = free_list_;
  while (*link != kNone) {
    auto* block = reinterpret_cast<Block*>(region_ + *link);
    if (block->size >= need) {
      const std::uint64_t at = *link;
      // A remainder under 64 bytes is handed out with the block, so a block's size may exceed what
      // was asked.
      if (block->size - need >= 4 * kAlign) {
        auto* rest = reinterpret_cast<Block*>(region_ + at + need);
        rest->size = block->size - need;
        rest->next = block->next;
        block->size = need;
        *link = at + need;
      } else {
        *link = block->next;
      }
      // The caller gets the offset past the header; release subtracts it again.
      return at + kBlockHeader;
    }
    link = &block->next;
  }
  return std::nullopt;
}

void SharedArena::release(std::uint64_t offset) {
  const std::uint64_t at = offset - kBlockHeader;
  auto* block = reinterpret_cast<Block*>(region_ + at);
  // It starts at the caller's offset, so the header stays intact for the list updates below.
  if (block->size >= kGiveBackBytes) give_back(region_ + offset, region_ + at + block->size);
  std::uint64_t* link = free_list_;
  Block* previous = nullptr;
  std::uint64_t previous_at = kNone;
  while (*link != kNone && *link < at) {
    previous_at = *link;
    previous = reinterpret_cast<Block*>(region_ + previous_at);
    link = &previous->next;
  }
  block->next = *link;
  *link = at;
  // Merging with the following block first lets the merge with the previous block below take in
  // both.
  if (block->next != kNone && at + block->size == block->next) {
    auto* following = reinterpret_cast<Block*>(region_ + block->next);
    block->size += following->size;
    block->next = following->next;
  }
  if (previous != nullptr && previous_at + previous->size == at) {
    previous->size += block->size;
    previous->next = block->next;
  }
}

}  // namespace orvane::core
