#pragma once
// The framing of the registry's binary checkpoint image: magic, format version, payload length,
// payload, checksum. The payload is a stream of tagged values written with Writer and read back
// with Reader, which checks every length against what is left, so a truncated, damaged or
// hostile image fails with ImageError instead of reading out of bounds or allocating without
// bound.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::core::image {

inline constexpr std::uint32_t kVersion = 1;

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  void byte(std::uint8_t b) { buf_.push_back(static_cast<char>(b)); }
  void varint(std::uint64_t v);
  void integer(std::int64_t v);  // zigzag
  void real(double v);
  void bytes(std::string_view data);  // length, then the bytes
  // The whole image: header, payload, checksum.
  std::string seal() const;

 private:
  std::string buf_;
};

class Reader {
 public:
  // Checks magic, version, length and checksum; the reader then walks the payload.
  explicit Reader(std::string_view image);

  std::uint8_t byte();
  std::uint64_t varint();
  std::int64_t integer();
  double real();
  std::string_view bytes();
  // A count of items that take at least `min_size` bytes each: never more than can be there.
  std::size_t count(std::size_t min_size = 1);
  bool at_end() const { return pos_ == data_.size(); }

  // Nesting guard: enter() fails beyond kMaxDepth levels.
  static constexpr int kMaxDepth = 512;
  void enter();
  void leave() { --depth_; }

 private:
  void need(std::size_t n) const;
  std::string_view data_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace orvane::core::image
