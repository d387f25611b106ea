#pragma once
// The TLS settings of one side of the remote-call connection: made once from PEM files and
// shared, read-only, by every connection of that side.
#include <optional>
#include <stdexcept>
#include <string>

struct ssl_ctx_st;

namespace orvane::core {

// A TLS failure: a file that cannot be used, or a handshake or record that went wrong.
struct TlsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TlsFiles {
  std::optional<std::string> certificate;  // our certificate chain
  std::optional<std::string> key;          // its private key (the certificate file if not given)
  std::optional<std::string> authority;    // the CA certificates the peer's must chain to
};

class TlsContext {
 public:
  enum class Role { Server, Client };

  // Server: a certificate is required; with an authority, every client must show a
  // certificate it issued. Client: an authority is required, and the server must show a
  // certificate it issued for the host connected to; a certificate is shown to servers that ask.
  // TlsError naming the file and the reason when one cannot be used.
  TlsContext(Role role, const TlsFiles& files);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  Role role() const { return role_; }
  ssl_ctx_st* native() const { return ctx_; }

 private:
  Role role_;
  ssl_ctx_st* ctx_;
};

// The reasons of the errors libcrypto queued on this thread (the queue is emptied), or
// `fallback` when there are none.
std::string tls_error_text(const std::string& fallback);

}  // namespace orvane::core
