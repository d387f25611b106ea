#pragma once
// Accepts TCP connections and serves each on a thread of its own until the peer leaves, stays
// idle too long, or the listener closes. Closing wakes every connection, joins every thread and
// releases the port. A connection past the cap, or one no thread can be started for, is
// refused with an error frame and closed; the listener goes on serving the others. With a TLS
// context, each connection's thread first completes the handshake, within the idle limit and
// at most kHandshakeLimit; a connection that fails it ends alone (one that said nothing, or spoke
// plain bytes, is told first that the server expects TLS).
//
// With a login time, a new connection counts as anonymous until its handler logs it in: it
// must do so by then (handshake included; bytes trickled in do not buy time), anonymous
// connections have slots of their own, and when those are full the oldest anonymous one that
// is not running a command is let go to admit the newcomer. The cap then counts logged-in
// connections only, so that no number of sockets that never log in keeps a user out.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fork_guard.h"
#include "core/frame_socket.h"

namespace orvane::core {

inline constexpr std::chrono::milliseconds kHandshakeLimit{std::chrono::seconds(10)};

struct ConnectionLimits {
  std::size_t connections = 256;                            // served (logged in) at once
  std::chrono::milliseconds idle{std::chrono::minutes(5)};  // waiting for the peer
  // Time a new connection has to log in; none: every connection counts as logged in.
  std::optional<std::chrono::milliseconds> login;
  std::size_t anonymous = 64;  // connections not logged in yet, at once
};
inline constexpr ConnectionLimits kDefaultLimits{};

class Listener;

// One client's connection, as its handler sees it.
class Connection {
 public:
  FrameSocket& socket() { return *socket_; }
  // Counts the connection as logged in from now on: its login deadline is lifted and it holds
  // one of the logged-in slots. False, and nothing changes, when those are all taken. Called
  // from the connection's own thread.
  bool log_in();
  bool logged_in() const { return logged_in_; }
  // A connection running a command is not the one let go to make room for a newcomer.
  void busy(bool running) { busy_ = running; }

 private:
  friend class Listener;
  Listener* listener_ = nullptr;
  std::unique_ptr<FrameSocket> socket_;
  std::thread thread_;
  std::atomic<bool> done_{false}, logged_in_{false}, busy_{false};
  bool closed_ = false;   // guarded by the listener's mutex
  bool let_go_ = false;   // shut down by the listener (room for another, or on request); mutex held
};

class Listener : public ForkGuarded {
 public:
  // Serves one connection; returns when it is done with it. Exceptions end that connection.
  using Handler = std::function<void(Connection&)>;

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
  // Ends the connection of the client at `peer` as if it had left (a command it is running
  // still finishes); false when no such client is connected.
  bool disconnect(const Peer& peer);
  // Idempotent. Wakes every connection and waits for its handler to return: a command still
  // running may answer, a connection stuck sending for a second is cut off.
  void close();

  void before_fork() override;
  void after_fork_in_parent() override;
  void after_fork_in_child() override;

 private:
  friend class Connection;
  using ConnectionPtr = std::shared_ptr<Connection>;

  void accept_loop();
  // Starts serving a new connection, or refuses it; mutex held.
  void admit(asio::ip::tcp::socket socket);
  // Lets the oldest idle anonymous connection go; false when every one is running a command.
  // Mutex held.
  bool make_room();
  std::size_t anonymous();  // open connections not logged in; mutex held
  bool log_in(Connection& c);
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
  std::list<ConnectionPtr> connections_;  // oldest first
  std::thread accept_thread_;
};

}  // namespace orvane::core
