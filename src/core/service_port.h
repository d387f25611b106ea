#pragma once
// The port of the server's remote-call service when none is given: the server listens on it,
// and clients (the proxy, a database on another host) connect to it.
#include <cstdint>

namespace orvane::core {

inline constexpr std::uint16_t kServicePort = 2088;

}  // namespace orvane::core
