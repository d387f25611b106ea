/*
 * Builds and checks the checkpoint frame: an 8-byte magic, the version in 4 little-endian bytes,
 * the payload length in 8, the payload, and an 8-byte checksum of the payload alone. Writer
 * appends values to its buffer, or in counting mode only adds up their sizes. Reader walks a
 * payload with a position that need() keeps inside the data, throwing ImageError instead of
 * reading past it.
 */
#include "core/image.h"

#include <cstring>

#include "core/bytes.h"

namespace orvane::core::image {

namespace {

constexpr char kMagic[8] = {'\x89', 'O', 'R', 'V', 'I', 'M', 'G', '\n'};
// 20 header bytes plus the 8-byte trailer make 28, the smallest image Reader accepts.
constexpr std::size_t kHeader = sizeof(kMagic) + 4 + 8;
constexpr std::size_t kTrailer = 8;

std::uint64_t checksum(std::string_view data) { return fnv1a(data.data(), data.size()); }

void put_le(std::string& out, std::uint64_t v, int size) {
  char bytes[8];
  store_le(bytes, v, size);
  out.append(bytes, static_cast<std::size_t>(size));
}

std::uint64_t get_le(std::string_view in, std::size_t at, int size) {
  return load_le(in.data() + at, size);
}

}  // namespace

void Writer::append(const char* data, std::size_t n) {
  if (counting_)
    counted_ += n;
  else
    buf_.append(data, n);
}

void Writer::varint(std::uint64_t v) {
  // Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC
  // 0x02.
  while (v >= 0x80) {
    byte(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  byte(static_cast<std::uint8_t>(v));
}

void Writer::integer(std::int64_t v) {
  // Zigzag maps -1 to 1, 1 to 2 and -2 to 3, so small values of either sign stay short.
  varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

void Writer::real(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  char le[8];
  store_le(le, bits, 8);
  append(le, 8);
}

void Writer::bytes(std::string_view data) {
  varint(data.size());
  append(data.data(), data.size());
}

void Writer::sized(std::size_t n) {
  if (!counting_) throw std::logic_error("Writer::sized is for counting writers");
  varint(n);
  counted_ += n;
}

std::string Writer::seal() const {
  std::string out(kMagic, sizeof(kMagic));
  put_le(out, kVersion, 4);
  put_le(out, buf_.size(), 8);
  out += buf_;
  put_le(out, checksum(buf_), 8);
  return out;
}

Reader::Reader(std::string_view image) {
  if (image.size() < kHeader + kTrailer || std::memcmp(image.data(), kMagic, sizeof(kMagic)) != 0)
    throw ImageError("not a checkpoint image");
  const auto version = get_le(image, sizeof(kMagic), 4);
  if (version != kVersion)
    throw ImageError("checkpoint image version " + std::to_string(version) + " is not supported");
  const auto length = get_le(image, sizeof(kMagic) + 4, 8);
  // The length must cover every byte between header and trailer, so both cut and padded images
  // fail; the size check above keeps this subtraction from wrapping.
  if (length != image.size() - kHeader - kTrailer) throw ImageError("checkpoint image is truncated");
  data_ = image.substr(kHeader, length);
  if (get_le(image, kHeader + length, 8) != checksum(data_))
    throw ImageError("checkpoint image is damaged (checksum mismatch)");
}

Reader Reader::unframed(std::string_view payload) {
  Reader r;
  r.data_ = payload;
  return r;
}

void Reader::need(std::size_t n) const {
  // Comparing with what is left, not with pos_ + n, keeps a huge n from overflowing.
  if (n > data_.size() - pos_) throw ImageError("checkpoint image ends early");
}

std::uint8_t Reader::byte() {
  need(1);
  return static_cast<unsigned char>(data_[pos_++]);
}

std::uint64_t Reader::varint() {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const std::uint8_t b = byte();
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return v;
  }
  throw ImageError("checkpoint image holds an overlong number");
}

std::int64_t Reader::integer() {
  const std::uint64_t z = varint();
  // ~(z & 1) + 1 is all ones for odd z and zero for even: z = 3 gives 1 ^ ~0, which is -2.
  return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

double Reader::real() {
  need(8);
  const std::uint64_t bits = get_le(data_, pos_, 8);
  pos_ += 8;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

std::string_view Reader::bytes() {
  const std::uint64_t n = varint();
  need(n);
  const std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::size_t Reader::count(std::size_t min_size) {
  const std::uint64_t n = varint();
  // With 10 bytes left and min_size 4, any count above 2 throws; min_size 0 skips the check.
  if (min_size != 0 && n > (data_.size() - pos_) / min_size)
    throw ImageError("checkpoint image holds a count larger than its data");
  return n;
}

void Reader::enter() {
  if (++depth_ > kMaxDepth) throw ImageError("checkpoint image is nested too deeply");
}

}  // namespace orvane::core::image
