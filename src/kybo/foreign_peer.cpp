/*
 * Classifies the first bytes a peer sends: whether they could open one of our frames, begin a TLS
 * record, or read like an HTTP or SSH greeting, and otherwise quotes them for the error text.
 */
#include "foreign_peer.h"

#include <cctype>

#include "core/wire.h"

namespace kybo::rpc {

namespace {

constexpr std::size_t kShown = 32;  // bytes of an unknown answer quoted

bool starts(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool frame_like(std::string_view first, std::size_t limit) {
  return first.size() >= orvane::core::wire::kHeaderSize &&
         orvane::core::wire::get_length(first.data()) <= limit;
}

bool tls_record(std::string_view first) {
  // 0x16 is the TLS handshake record type, 0x15 the alert type, and 0x03 the major version byte of
  // SSL 3 and TLS records.
  return first.size() >= 2 && (first[0] == 0x15 || first[0] == 0x16) && first[1] == 0x03;
}

std::string foreign_answer(std::string_view first) {
  if (starts(first, "HTTP/")) return "it answered like an HTTP server";
  if (starts(first, "SSH-")) return "it answered like an SSH server";
  std::string shown;
  // At most 32 bytes are quoted, unprintable ones as '.', with '...' added when more were
  // received.
  for (const char c : first.substr(0, kShown))
    shown += std::isprint(static_cast<unsigned char>(c)) ? c : '.';
  return "it answered '" + shown + (first.size() > kShown ? "...'" : "'");
}

}  // namespace kybo::rpc
