#pragma once
// A small key -> value table in memory shared by a process and the children it forks: the
// server's shared state, read and written by its threads and by the pipeline's worker
// processes. Numbers, truth values, None and texts are stored as they are; any other value as
// bytes its user serialised. One process-shared (robust) mutex guards the table; it is held only
// while bytes are copied, never while a caller's code runs.
#include <pthread.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_arena.h"
#include "core/shared_region.h"

namespace orvane::core {

class SharedTable {
 public:
  enum class Tag : std::uint8_t { None, False, True, Int, Real, Text, Bytes };

  struct Value {
    Tag tag = Tag::None;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string bytes;  // Text (UTF-8) or Bytes
  };

  static constexpr std::size_t kMaxKey = 95;      // bytes of UTF-8
  static constexpr std::size_t kMaxEntries = 512;

  // Reserves `capacity` bytes of address space for values; pages are used only once written.
  explicit SharedTable(std::size_t capacity);
  SharedTable(const SharedTable&) = delete;
  SharedTable& operator=(const SharedTable&) = delete;

  std::optional<Value> get(std::string_view key) const;
  // Adds or replaces; a new key goes last. Throws std::length_error when the key is too long,
  // the table holds kMaxEntries keys, or the values would not fit in the capacity.
  void set(std::string_view key, const Value& value);
  bool erase(std::string_view key);
  void clear();
  // The keys in the order they were added.
  std::vector<std::string> keys() const;
  std::size_t size() const;
  std::size_t capacity() const { return region_.arena_size(); }

 private:
  struct Header;
  class Held;
  Header* header() const;
  SharedArena arena() const;

  SharedRegion region_;
};

}  // namespace orvane::core
