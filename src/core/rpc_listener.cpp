#include "core/rpc_listener.h"

#include <sys/socket.h>

#include "core/tls_context.h"
#include "core/wire.h"

namespace orvane::core {

namespace {

constexpr auto kGrace = std::chrono::seconds(1);
// The first byte of every TLS handshake record.
constexpr char kTlsHandshakeRecord = 0x16;

// Tells a client why it is turned away, if the few bytes fit without waiting, and closes.
void refuse(int fd, const std::string& why) {
  wire::FrameBuffer frame;
  wire::pack_refusal(frame, why);
  frame.finish(wire::kLargestFrame);
  [[maybe_unused]] const ssize_t sent =
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

void refuse(asio::ip::tcp::socket& socket, const std::string& why) {
  refuse(socket.native_handle(), why);
  std::error_code ignored;
  socket.close(ignored);
}

}  // namespace

Listener::Listener(const std::string& host, std::uint16_t port, Handler handler,
                   ConnectionLimits limits, std::shared_ptr<const TlsContext> tls)
    : acceptor_(io()), handler_(std::move(handler)), limits_(limits), tls_(std::move(tls)) {
  asio::ip::tcp::resolver resolver(io());
  const auto endpoints = resolver.resolve(host, std::to_string(port));
  const asio::ip::tcp::endpoint endpoint = endpoints.begin()->endpoint();
  acceptor_.open(endpoint.protocol());
  close_on_exec(acceptor_.native_handle());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  const auto bound = acceptor_.local_endpoint();
  address_ = {bound.address().to_string(), bound.port()};
  accept_thread_ = std::thread([this] { accept_loop(); });
  guard_fork(this);
}

Listener::~Listener() { close(); }

void Listener::before_fork() { mutex_.lock(); }

void Listener::after_fork_in_parent() { mutex_.unlock(); }

void Listener::after_fork_in_child() {
  forked_ = true;
  let_go(acceptor_.native_handle());
  for (auto& c : connections_)
    if (!c->closed_) let_go(c->socket_->descriptor());
  mutex_.unlock();
}

void Listener::accept_loop() {
  for (;;) {
    asio::ip::tcp::socket socket(io());
    std::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) {
      if (stopping()) return;
      // Out of descriptors or a connection reset before it was taken: give it a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    reap();
    admit(std::move(socket));
  }
}

void Listener::admit(asio::ip::tcp::socket socket) {
  if (limits_.login) {
    if (anonymous() >= limits_.anonymous && !make_room())
      return refuse(socket, "the server has " + std::to_string(limits_.anonymous) +
                                " connections that have not logged in, all running a command; "
                                "try again later");
  } else if (connections_.size() >= limits_.connections) {
    return refuse(socket, "the server serves " + std::to_string(limits_.connections) +
                              " connections already; try again later");
  }
  auto c = std::make_shared<Connection>();
  c->listener_ = this;
  try {
    c->socket_ = std::make_unique<FrameSocket>(std::move(socket));
  } catch (const std::exception&) {
    return;  // the peer left before it could be looked at
  }
  c->socket_->limit_idle(limits_.idle);
  if (limits_.login)
    c->socket_->limit_until(std::chrono::steady_clock::now() + *limits_.login);
  else
    c->logged_in_ = true;
  connections_.push_back(c);
  try {
    c->thread_ = std::thread([this, c] { serve(*c); });
  } catch (const std::exception&) {
    // Out of threads or memory: this client is turned away, the others go on.
    connections_.pop_back();
    refuse(c->socket_->descriptor(), "the server cannot take another connection now");
    c->socket_->close();
  }
}

std::size_t Listener::anonymous() {
  std::size_t n = 0;
  for (const auto& c : connections_) n += !c->done_ && !c->logged_in_ && !c->let_go_;
  return n;
}

bool Listener::make_room() {
  for (auto& c : connections_) {
    if (c->done_ || c->logged_in_ || c->let_go_ || c->busy_) continue;
    c->let_go_ = true;
    c->socket_->shutdown(true);
    return true;
  }
  return false;
}

bool Connection::log_in() { return listener_->log_in(*this); }

bool Listener::log_in(Connection& c) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (c.logged_in_) return true;
  std::size_t in = 0;
  for (const auto& other : connections_) in += !other->done_ && other->logged_in_;
  if (in >= limits_.connections) return false;
  c.logged_in_ = true;
  c.socket_->limit_until({});
  return true;
}

bool Listener::disconnect(const Peer& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : connections_) {
    const Peer& p = c->socket_->peer();
    if (c->done_ || c->closed_ || p.port != peer.port || p.host != peer.host) continue;
    c->let_go_ = true;
    c->socket_->shutdown(true);
    return true;
  }
  return false;
}

bool Listener::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closing_;
}

void Listener::serve(Connection& c) {
  try {
    if (tls_) {
      try {
        c.socket_->secure(*tls_, "", std::chrono::steady_clock::now() +
                                         std::min(limits_.idle, kHandshakeLimit));
      } catch (const std::exception&) {
        // A client that said nothing or spoke plain bytes (no TLS record begins so) is told
        // what it missed.
        const std::string_view seen = c.socket_->pending();
        if (seen.empty() || seen[0] != kTlsHandshakeRecord)
          refuse(c.socket_->descriptor(), std::string(wire::kTlsExpected));
        throw;
      }
    }
    handler_(c);
  } catch (...) {
    // A failing connection ends alone; the listener goes on.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  c.socket_->close();
  c.closed_ = true;
  c.done_ = true;
}

void Listener::reap() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done_) {
      (*it)->thread_.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t Listener::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : connections_) n += c->done_ ? 0 : 1;
  return n;
}

void Listener::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    closing_ = true;
  }
  unguard_fork(this);
  if (forked_) {
    // The threads exist only in the parent: joining or destroying their objects here is
    // undefined, so they are left alone for good.
    new std::list<ConnectionPtr>(std::move(connections_));
    new std::thread(std::move(accept_thread_));
    return;
  }
  // Shutting the listening socket down wakes the blocked accept.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  accept_thread_.join();
  std::error_code ignored;
  acceptor_.close(ignored);
  // Idle connections wake at once; a command still running may send its reply. A connection
  // stuck sending (its client reads nothing) is cut off after a grace period.
  shutdown_connections(false);
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  while (std::chrono::steady_clock::now() < deadline && !all_done())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  shutdown_connections(true);
  for (auto& c : connections_) c->thread_.join();
  connections_.clear();
}

bool Listener::all_done() {
  for (const auto& c : connections_)
    if (!c->done_) return false;
  return true;
}

void Listener::shutdown_connections(bool sending_too) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& c : connections_)
    if (!c->closed_) c->socket_->shutdown(sending_too);
}

}  // namespace orvane::core
