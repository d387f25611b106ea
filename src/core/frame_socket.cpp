/*
 * Gives a connected TCP socket blocking frame reads and writes built from non-blocking steps. Each
 * step, plain_read and plain_write or the TlsSession after secure succeeds, reports either bytes
 * moved or the poll event to wait for; receive and transmit loop through wait_for until a step
 * completes. Incoming bytes sit in buffer_ between begin_ and end_: fill tops the buffer up, next
 * cuts a header and body from it, and larger bodies go to large_. wait_for merges the call's
 * deadline, until_ and the idle limit into one poll timeout.
 */
#include "core/frame_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "core/fork_guard.h"
#include "core/wire.h"

namespace orvane::core {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

Peer peer_of(const asio::ip::tcp::endpoint& ep) {
  return {ep.address().to_string(), ep.port()};
}

// No deadline gives -1, which makes poll wait without limit. A deadline already passed gives 0, a
// poll that only checks.
int remaining_ms(Deadline deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// Non-blocking steps of plain TCP, in the terms of TLS ones.
IoStep plain_read(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    // recv returning 0 means the peer closed; it is passed on with no wait, and callers read it as
    // the end of the stream.
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, POLLIN};
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "recv");
  }
}

IoStep plain_write(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, POLLOUT};
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "send");
  }
}

// Waits until `fd` is ready for `events`; false when the time ran out.
bool ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    // After an interruption the poll starts again with the full timeout.
    if (n >= 0) return n > 0;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  }
}

}  // namespace

asio::io_context& io() {
  // Never destroyed: sockets may still be closing in other threads while the process exits.
  static asio::io_context* context = new asio::io_context;
  return *context;
}

FrameSocket::FrameSocket(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), buffer_(kBufferSize) {
  close_on_exec(socket_.native_handle());
  socket_.set_option(asio::ip::tcp::no_delay(true));
  peer_ = peer_of(socket_.remote_endpoint());
  local_ = peer_of(socket_.local_endpoint());
}

void FrameSocket::secure(const TlsContext& context, const std::string& peer_name,
                         Deadline deadline) {
  tls_ = std::make_unique<TlsSession>(context, socket_.native_handle(), peer_name);
  try {
    while (const short wait = tls_->handshake()) wait_for(wait, deadline);
  } catch (const std::exception&) {
    // Bytes the failed handshake already consumed are copied into buffer_, which grows if needed,
    // so pending(), look() and next() see them as plain data.
    const std::string& seen = tls_->first_bytes();
    if (seen.size() > buffer_.size()) buffer_.resize(seen.size());
    std::memcpy(buffer_.data(), seen.data(), seen.size());
    begin_ = 0;
    end_ = seen.size();
    tls_.reset();
    throw;
  }
}

std::size_t FrameSocket::receive(char* data, std::size_t size, Deadline deadline) {
  for (;;) {
    const IoStep step = tls_ ? tls_->read(data, size) : plain_read(descriptor(), data, size);
    if (step.wait == 0) return step.bytes;
    wait_for(step.wait, deadline);
  }
}

std::size_t FrameSocket::transmit(const char* data, std::size_t size) {
  for (;;) {
    const IoStep step = tls_ ? tls_->write(data, size) : plain_write(descriptor(), data, size);
    if (step.wait == 0) return step.bytes;
    // Writes carry no deadline of their own; only until_ and the idle limit can end this wait.
    wait_for(step.wait, {});
  }
}

void FrameSocket::wait_for(short events, Deadline deadline) {
  // The earlier of the call's deadline and until_ wins; either one alone is used as is.
  if (until_ && (!deadline || *until_ < *deadline)) deadline = until_;
  if (!deadline && !idle_) {
    ready(socket_.native_handle(), events, -1);
    return;
  }
  int timeout = remaining_ms(deadline);
  // Deadline 5000 ms away and idle limit 1000 ms: the poll waits 1000 ms, and a timeout reports
  // idleness. With the deadline 300 ms away, it waits 300 ms and reports the deadline.
  const bool idle_first = idle_ && (timeout < 0 || idle_->count() < timeout);
  if (idle_first) timeout = static_cast<int>(idle_->count());
  if (ready(socket_.native_handle(), events, timeout)) return;
  if (!idle_first) throw wire::WireError("timed out waiting for the peer");
  throw wire::WireError("the peer was idle for " + std::to_string(idle_->count()) + " ms");
}

bool FrameSocket::fill(std::size_t wanted, Deadline deadline) {
  // An emptied buffer starts over at its front, so later reads get the whole buffer.
  if (begin_ == end_) begin_ = end_ = 0;
  // The unread bytes are moved to the front only when `wanted` would not fit after begin_. With a
  // 65536-byte buffer, begin_ 60000 and wanted 10000, they move.
  if (begin_ + wanted > buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < wanted) {
    const std::size_t n = receive(buffer_.data() + end_, buffer_.size() - end_, deadline);
    // A close counts as clean only when nothing is buffered; a close in a partial frame is an eof
    // error.
    if (n == 0 && begin_ == end_) return false;
    if (n == 0) throw asio::system_error(asio::error::eof);
    end_ += n;
  }
  return true;
}

std::string_view FrameSocket::look(std::size_t wanted, Deadline deadline) {
  try {
    // wanted is clamped to the buffer size. Timeouts and a close are swallowed, so look returns
    // whatever has arrived.
    fill(std::min(wanted, buffer_.size()), deadline);
  } catch (const wire::WireError&) {
    // the time ran out: what came so far is the answer
  } catch (const asio::system_error&) {
    // the peer left: likewise
  }
  return pending();
}

std::optional<std::string_view> FrameSocket::next(std::size_t max_frame, Deadline deadline) {
  if (!fill(wire::kHeaderSize, deadline)) return std::nullopt;
  const std::size_t length = wire::get_length(buffer_.data() + begin_);
  begin_ += wire::kHeaderSize;
  // begin_ already points past the header, so after this throw a discard(length) drops exactly the
  // body.
  if (length > max_frame) throw wire::FrameTooLarge(length, max_frame);
  if (length <= buffer_.size()) {
    if (!fill(length, deadline)) throw asio::system_error(asio::error::eof);
    std::string_view body(buffer_.data() + begin_, length);
    begin_ += length;
    return body;
  }
  // A frame larger than the buffer is read straight into its own memory, which grows with the
  // bytes that arrive rather than with the length announced: a peer that announces a large
  // frame and sends little costs little.
  std::size_t got = end_ - begin_;
  // The first size is what is already buffered, and at least kBufferSize, but never above length.
  // For length 1,000,000 with 20000 bytes buffered, it is 65536.
  large_.resize(std::min(length, std::max(got, kBufferSize)));
  std::memcpy(large_.data(), buffer_.data() + begin_, got);
  begin_ = end_ = 0;
  while (got < length) {
    // The memory doubles only once it is full: 65536, then 131072, and so on up to length.
    if (got == large_.size()) large_.resize(std::min(length, 2 * got));
    const std::size_t n = receive(large_.data() + got, large_.size() - got, deadline);
    if (n == 0) throw asio::system_error(asio::error::eof);
    got += n;
  }
  return std::string_view(large_.data(), length);
}

std::optional<std::vector<char>> FrameSocket::next_owned(std::size_t max_frame, Deadline deadline) {
  const auto body = next(max_frame, deadline);
  if (!body) return std::nullopt;
  // A body in large_ is handed over by swap, which leaves large_ empty; give_back can then return
  // memory for the next large frame.
  if (!large_.empty() && body->data() == large_.data()) {
    std::vector<char> out;
    out.swap(large_);
    return out;
  }
  return std::vector<char>(body->begin(), body->end());
}

void FrameSocket::give_back(std::vector<char>&& spare) {
  // Only a larger capacity replaces the current one, so the memory kept never shrinks.
  if (spare.capacity() > large_.capacity()) large_ = std::move(spare);
}

void FrameSocket::discard(std::size_t size) {
  for (;;) {
    const std::size_t have = std::min(size, end_ - begin_);
    begin_ += have;
    size -= have;
    if (size == 0) return;
    begin_ = end_ = 0;
    // Once the buffered bytes are used up, whole buffers are read and dropped, with no deadline,
    // until `size` is reached.
    end_ = receive(buffer_.data(), buffer_.size(), {});
    if (end_ == 0) throw asio::system_error(asio::error::eof);
  }
}

void FrameSocket::send(const char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t n = transmit(data, size);
    data += n;
    size -= n;
  }
}

void FrameSocket::shutdown(bool sending_too) {
  ::shutdown(socket_.native_handle(), sending_too ? SHUT_RDWR : SHUT_RD);
}

bool FrameSocket::peer_closed() {
  // Buffered bytes, or nothing to read right now, mean the peer has not closed; the poll with
  // timeout 0 never blocks.
  if (begin_ != end_ || !ready(socket_.native_handle(), POLLIN, 0)) return false;
  if (tls_) return tls_->peer_closed();
  char byte;
  // MSG_PEEK leaves any data in place, and recv returns 0 only on an orderly close.
  return ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void FrameSocket::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

asio::ip::tcp::socket connect_to(const std::string& host, std::uint16_t port,
                                 std::chrono::milliseconds timeout) {
  // One deadline covers resolving and every address tried, so later addresses get only the time
  // that is left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::ip::tcp::resolver resolver(io());
  std::error_code ec;
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) throw std::system_error(ec, "cannot resolve " + host);
  // Reported when the name resolves to no address at all.
  std::error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    asio::ip::tcp::socket socket(io());
    socket.open(entry.endpoint().protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    // A non-blocking connect lets poll enforce the timeout.
    socket.non_blocking(true);
    socket.connect(entry.endpoint(), ec);
    if (ec == asio::error::in_progress || ec == asio::error::would_block) {
      if (!ready(socket.native_handle(), POLLOUT, remaining_ms(deadline))) {
        last = asio::error::timed_out;
        continue;
      }
      // Once the socket is writable, SO_ERROR holds the outcome of the connect, 0 on success.
      int error = 0;
      socklen_t len = sizeof(error);
      ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &len);
      ec = std::error_code(error, asio::error::get_system_category());
    }
    if (ec) {
      last = ec;
      continue;
    }
    // Back to blocking mode, since the rest of the code uses only blocking operations.
    socket.non_blocking(false);
    return socket;
  }
  throw std::system_error(last);
}

}  // namespace orvane::core
