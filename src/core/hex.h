#pragma once
// Bytes as lower-case hexadecimal text and back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::core {

std::string hex_text(const unsigned char* data, std::size_t size);
// The bytes a text of hexadecimal digit pairs (either case) stands for; nothing for any other
// text.
std::optional<std::vector<unsigned char>> hex_bytes(std::string_view text);

}  // namespace orvane::core
