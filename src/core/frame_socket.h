#pragma once
// A TCP connection that carries length-prefixed frames (see wire.h), with blocking reads and
// writes, in plain text or over TLS. Small frames are read through one buffer, so a frame
// usually costs one receive.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tls_session.h"

namespace orvane::core {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct Peer {
  std::string host;
  std::uint16_t port = 0;
};

// The io_context every socket of the process belongs to; only blocking operations are used.
asio::io_context& io();

class FrameSocket {
 public:
  explicit FrameSocket(asio::ip::tcp::socket socket);

  // Makes the connection a TLS one, as the context's side: `peer_name` is the host a client
  // connected to. TlsError when the handshake fails, wire::WireError when it is not done by the
  // deadline (or the peer idles). After a failure the socket reads plain frames again, from the
  // first byte the peer sent: a peer without TLS may have said in one what it is.
  void secure(const TlsContext& context, const std::string& peer_name, Deadline deadline);

  // The next frame's body, valid until the next call; nothing when the peer closed cleanly
  // between frames. Throws wire::FrameTooLarge when the announced length exceeds `max_frame`
  // (the body is then still to come: discard() it to go on), wire::WireError when the deadline
  // passes, asio::system_error on I/O failures and on a connection closed inside a frame.
  std::optional<std::string_view> next(std::size_t max_frame, Deadline deadline = {});
  // As next(), in memory of the caller's own (a large body is handed over, not copied).
  std::optional<std::vector<char>> next_owned(std::size_t max_frame, Deadline deadline = {});
  // The first bytes still to read, at least `wanted` (at most the buffer's size) unless the
  // deadline passed or the peer stopped first; nothing is consumed. For telling what a peer is.
  std::string_view look(std::size_t wanted, Deadline deadline);
  // Takes memory back for the next large frame: reading into memory already in use is cheaper
  // than into memory the system has yet to provide.
  void give_back(std::vector<char>&& spare);
  // Reads and drops `size` bytes.
  void discard(std::size_t size);
  // Sends a whole frame, length included.
  void send(const char* data, std::size_t size);
  // From now on, a wait for the peer longer than `limit` (for bytes to come, or for room to
  // send) fails with wire::WireError: a peer that neither talks nor listens is let go.
  void limit_idle(std::chrono::milliseconds limit) { idle_ = limit; }
  // Until cleared (nothing), every wait for the peer ends at `deadline` too, however the peer
  // trickles its bytes: a time to do something by, not an idle limit.
  void limit_until(Deadline deadline) { until_ = deadline; }
  // Ends receiving: a reader blocked in another thread wakes as if the peer had left, while a
  // reply being made can still be sent; with `sending_too`, a blocked writer fails as well. The
  // socket stays open until close(). Safe from any thread.
  void shutdown(bool sending_too);
  void close();
  // True when the peer has closed its side, without waiting: a connection let go while it
  // was not in use is opened anew rather than failing the next call.
  bool peer_closed();
  // Bytes received and not read yet: after a failed handshake, the first the peer sent.
  std::string_view pending() const { return {buffer_.data() + begin_, end_ - begin_}; }
  int descriptor() { return socket_.native_handle(); }
  const Peer& peer() const { return peer_; }
  const Peer& local() const { return local_; }

 private:
  // Reads until at least `wanted` bytes are buffered; false on a clean end before any byte.
  bool fill(std::size_t wanted, Deadline deadline);
  // Reads what is there, waiting for at least one byte; 0 at the end of the stream.
  std::size_t receive(char* data, std::size_t size, Deadline deadline);
  // Sends part of `data`, waiting for room.
  std::size_t transmit(const char* data, std::size_t size);
  // Waits for `events` (POLLIN or POLLOUT) until the deadline (the earlier of `deadline` and
  // the one set by limit_until) or the idle limit, whichever comes first (without either, for as
  // long as it takes); WireError when the time runs out.
  void wait_for(short events, Deadline deadline);

  asio::ip::tcp::socket socket_;
  Peer peer_, local_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::vector<char> large_;
  std::optional<std::chrono::milliseconds> idle_;
  Deadline until_;
  std::unique_ptr<TlsSession> tls_;
};

// A connected socket to host:port (a numeric address or a name), trying every address the name
// has; std::system_error carrying the reason when none answers within `timeout`.
asio::ip::tcp::socket connect_to(const std::string& host, std::uint16_t port,
                                 std::chrono::milliseconds timeout);

}  // namespace orvane::core
