#pragma once
// One TLS connection over a socket its caller owns and waits on. Nothing here blocks: a step
// that cannot go on says which readiness of the socket to wait for (POLLIN or POLLOUT).
#include <cstddef>
#include <string>

#include "core/tls_context.h"

struct ssl_st;

namespace orvane::core {

// The outcome of one read or write: bytes moved, or the readiness to wait for. A read that
// moved nothing and waits for nothing found the end of the stream.
struct IoStep {
  std::size_t bytes = 0;
  short wait = 0;
};

class TlsSession {
 public:
  // `peer_name` (a client's: the host connected to, a name or an address) is what the
  // server's certificate must be issued for.
  TlsSession(const TlsContext& context, int fd, const std::string& peer_name);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // One step of the handshake: 0 once it is done, else the readiness to wait for. TlsError
  // saying why it failed (for a certificate, what was wrong with it).
  short handshake();
  IoStep read(char* data, std::size_t size);
  // A write that waited must be retried with the same bytes.
  IoStep write(const char* data, std::size_t size);
  // True when the peer has ended the connection; never waits.
  bool peer_closed();
  // The first bytes the peer sent, a few KiB at most: a peer that speaks no TLS says in them
  // what it is.
  const std::string& first_bytes() const;

 private:
  struct Link;
  // TlsError for a failed call, or the readiness it waits for.
  short outcome(int result, const char* doing);

  ssl_st* ssl_ = nullptr;
  Link* link_;
};

}  // namespace orvane::core
