#pragma once
// The byte-level pieces of our own binary files (registry images, data-file journals): integers
// stored little-endian whatever the machine, and the FNV-1a checksum that tells a whole record
// from one cut short.

#include <cstddef>
#include <cstdint>

namespace orvane::core {

// Stores the low `size` bytes of `value` at `at`, least significant first.
inline void store_le(void* at, std::uint64_t value, int size = 8) {
  auto* bytes = static_cast<unsigned char*>(at);
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The `size`-byte little-endian integer at `at`.
inline std::uint64_t load_le(const void* at, int size = 8) {
  const auto* bytes = static_cast<const unsigned char*>(at);
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

inline std::uint64_t fnv1a(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

}  // namespace orvane::core
