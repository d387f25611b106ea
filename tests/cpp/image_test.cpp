/*
 * Tests the binary image Writer and Reader. A sealed image must round-trip every value, and any
 * truncation, flipped byte or random input must fail with ImageError when the Reader is built.
 * Unframed payloads read back without the seal's framing. A counting Writer reports the size
 * without storing anything. Counts and lengths cannot claim more than the data holds, and nesting
 * is capped at Reader::kMaxDepth.
 */
#include "core/image.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace orvane::core::image;

namespace {

std::string sample() {
  Writer w;
  w.byte(7);
  w.varint(300);
  w.integer(-5);
  // The smallest int64 checks that the signed encoding survives its extreme value.
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.real(2.5);
  w.bytes("hello");
  return w.seal();
}

}  // namespace

TEST(Image, RoundTrip) {
  const std::string image = sample();
  Reader r(image);
  EXPECT_EQ(r.byte(), 7);
  EXPECT_EQ(r.varint(), 300u);
  EXPECT_EQ(r.integer(), -5);
  EXPECT_EQ(r.integer(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.real(), 2.5);
  EXPECT_EQ(r.bytes(), "hello");
  EXPECT_TRUE(r.at_end());
  // Reading past the last value throws instead of returning garbage.
  EXPECT_THROW(r.byte(), ImageError);
}

TEST(Image, UnframedValuesReadBackAndStopAtTheirEnd) {
  Writer w;
  w.bytes("step");
  w.integer(-1);
  Reader r = Reader::unframed(w.payload());
  EXPECT_EQ(r.bytes(), "step");
  EXPECT_EQ(r.integer(), -1);
  EXPECT_TRUE(r.at_end());
  EXPECT_THROW(r.byte(), ImageError);
  w.clear();
  EXPECT_TRUE(w.payload().empty());
  // A length of 5 with only "ab" after it must throw. The literal is split so that 'a' is not read
  // as part of the hex escape.
  EXPECT_THROW(Reader::unframed("\x05" "ab").bytes(), ImageError);  // a length past the end
}

TEST(Image, ACountingWriterTellsTheSizeWithoutWriting) {
  // Constructed with true, the writer only counts bytes. sized() is allowed on it and throws on a
  // normal writer.
  Writer w, counter(true);
  for (Writer* out : {&w, &counter}) {
    out->byte(7);
    out->varint(300);
    out->integer(-5);
    out->real(2.5);
    out->bytes(std::string(1000, 'x'));
  }
  // sized(1000) adds what bytes() of 1000 bytes would add, length prefix included, so both sizes
  // agree.
  counter.sized(1000);  // what bytes() of 1000 bytes takes, without them
  w.bytes(std::string(1000, 'y'));
  EXPECT_EQ(counter.size(), w.size());
  EXPECT_THROW(w.sized(3), std::logic_error);
}

TEST(Image, EveryTruncationAndEveryFlippedByteIsRefused) {
  const std::string image = sample();
  for (std::size_t n = 0; n < image.size(); ++n)
    EXPECT_THROW(Reader(image.substr(0, n)), ImageError) << n;
  for (std::size_t i = 0; i < image.size(); ++i) {
    std::string damaged = image;
    // XOR with 0x40 changes one bit in each byte position in turn, and every such change must be
    // detected.
    damaged[i] = static_cast<char>(damaged[i] ^ 0x40);
    EXPECT_THROW(Reader{damaged}, ImageError) << i;
  }
}

TEST(Image, CountsAndLengthsCannotExceedTheData) {
  Writer w;
  // A count of 2^40 cannot fit in a payload this small, so count() refuses it before anything is
  // allocated.
  w.varint(1ull << 40);  // a count no payload of this size can hold
  w.varint(1ull << 40);  // a byte length likewise
  const std::string image = w.seal();
  Reader counts(image);
  EXPECT_THROW(counts.count(), ImageError);
  Reader lengths(image);
  lengths.varint();
  EXPECT_THROW(lengths.bytes(), ImageError);
}

TEST(Image, NestingIsBounded) {
  const std::string image = Writer().seal();
  Reader r(image);
  // kMaxDepth calls to enter() are allowed, and the next one throws.
  for (int i = 0; i < Reader::kMaxDepth; ++i) r.enter();
  EXPECT_THROW(r.enter(), ImageError);
}

TEST(Image, RandomBytesNeverPass) {
  // The fixed seed makes the 2000 random inputs, each up to 63 bytes long, the same on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string junk(rng() % 64, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    EXPECT_THROW(Reader{junk}, ImageError);
  }
}
