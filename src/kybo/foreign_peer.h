#pragma once
// What a peer that is no server of ours shows itself to be by the first bytes it sends: a client
// on the wrong port, or without TLS where the server expects it, is told so at once.
#include <cstddef>
#include <string>
#include <string_view>

namespace kybo::rpc {

// Sent to a peer that stays silent: an HTTP server answers it, a TLS server refuses it.
inline constexpr std::string_view kProbe = "GET / HTTP/1.0\r\n\r\n";

// True when `first` may begin a frame of ours no longer than `limit`.
bool frame_like(std::string_view first, std::size_t limit);
// True when `first` begins a TLS record (a handshake or an alert).
bool tls_record(std::string_view first);
// How a peer that sent `first` (no frame of ours) shows itself, e.g. "it answered like an HTTP
// server".
std::string foreign_answer(std::string_view first);

}  // namespace kybo::rpc
