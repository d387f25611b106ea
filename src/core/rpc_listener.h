#pragma once
// Accepts TCP connections and serves each on a thread of its own until the peer leaves, stays
// idle too long, or the listener closes. Closing wakes every connection, joins every thread and
// releases the port. A connection past the cap, or one no thread can be started for, is
// refused with an error frame and closed; the listener goes on serving the others. With a TLS
// context, each connection's thread first completes the handshake, within the idle limit and
// at most kHandshakeLimit; a connection that fails it ends alone.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/fork_guard.h"
#include "core/frame_socket.h"

namespace orvane::core {

inline constexpr std::chrono::milliseconds kHandshakeLimit{std::chrono::seconds(10)};

struct ConnectionLimits {
  std::size_t connections = 256;                            // served at once
  std::chrono::milliseconds idle{std::chrono::minutes(5)};  // waiting for the peer
};
inline constexpr ConnectionLimits kDefaultLimits{};

class Listener : public ForkGuarded {
 public:
  // Serves one connection; returns when it is done with it. Exceptions end that connection.
  using Handler = std::function<void(FrameSocket&)>;

  // Binds host:port (port 0 picks a free one) and starts accepting; std::system_error when
  // the address cannot be bound.
  Listener(const std::string& host, std::uint16_t port, Handler handler,
           ConnectionLimits limits = {}, std::shared_ptr<const TlsContext> tls = nullptr);
  ~Listener() override;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const Peer& address() const { return address_; }
  // Connections being served now.
  std::size_t connections();
  // Idempotent. Wakes every connection and waits for its handler to return: a command still
  // running may answer, a connection stuck sending for a second is cut off.
  void close();

  void before_fork() override;
  void after_fork_in_parent() override;
  void after_fork_in_child() override;

 private:
  struct Connection {
    std::unique_ptr<FrameSocket> socket;
    std::thread thread;
    std::atomic<bool> done{false};
    bool closed = false;  // guarded by the listener's mutex
  };

  void accept_loop();
  // Starts serving a new connection, or refuses it; mutex held.
  void admit(asio::ip::tcp::socket socket);
  void serve(Connection& c);
  void reap();  // joins finished connections; mutex held
  bool stopping();
  bool all_done();
  void shutdown_connections(bool sending_too);

  asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  ConnectionLimits limits_;
  std::shared_ptr<const TlsContext> tls_;
  Peer address_;
  bool forked_ = false;  // this is a child made by fork(): the threads are not here
  std::mutex mutex_;
  bool closing_ = false;
  std::list<std::shared_ptr<Connection>> connections_;
  std::thread accept_thread_;
};

}  // namespace orvane::core
