#pragma once
// The framing of the registry's binary checkpoint image: magic, format version, payload length,
// payload, checksum. The payload is a stream of tagged values written with Writer and read back
// with Reader, which checks every length against what is left, so a truncated, damaged or
// hostile image fails with ImageError instead of reading out of bounds or allocating without
// bound. The same value streams, unframed, are the messages between the pipeline's processes.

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
  // A counting writer keeps only the size of what it is given: what a value would take in an
  // image, without the copy.
  explicit Writer(bool counting = false) : counting_(counting) {}

  void byte(std::uint8_t b) {
    if (counting_)
      ++counted_;
    else
      buf_.push_back(static_cast<char>(b));
  }
  void varint(std::uint64_t v);
  void integer(std::int64_t v);  // zigzag
  void real(double v);
  void bytes(std::string_view data);  // length, then the bytes
  void sized(std::size_t n);          // counting: what bytes() of n bytes would take
  bool counting() const { return counting_; }
  std::size_t size() const { return counting_ ? counted_ : buf_.size(); }
  // The whole image: header, payload, checksum.
  std::string seal() const;
  // The values written so far, unframed; clear() starts anew with the buffer kept.
  std::string_view payload() const { return buf_; }
  void clear() { buf_.clear(); }

 private:
  void append(const char* data, std::size_t n);
  bool counting_;
  std::size_t counted_ = 0;
  std::string buf_;
};

class Reader {
 public:
  // Checks magic, version, length and checksum; the reader then walks the payload.
  explicit Reader(std::string_view image);
  // A reader of unframed values, as Writer::payload() gives them.
  static Reader unframed(std::string_view payload);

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
  Reader() = default;
  void need(std::size_t n) const;
  std::string_view data_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace orvane::core::image
