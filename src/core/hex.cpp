/*
 * Turns bytes into two lower-case hex digits each, high half first, and parses such pairs back in
 * either case, rejecting text of odd length or with any other character.
 */
#include "core/hex.h"

namespace orvane::core {

namespace {

// Gives -1 for anything but a hex digit, which makes hex_bytes return nothing.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_text(const unsigned char* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The byte 0xA7 becomes 'a' then '7'.
    text[2 * i] = kHex[data[i] >> 4];
    text[2 * i + 1] = kHex[data[i] & 0x0f];
  }
  return text;
}

std::optional<std::vector<unsigned char>> hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = digit_value(text[2 * i]), low = digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return bytes;
}

}  // namespace orvane::core
