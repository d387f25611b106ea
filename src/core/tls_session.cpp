/*
 * Runs one TLS connection through OpenSSL over its own BIO, Link, whose read and write call recv
 * and send without blocking and turn EAGAIN into retry flags, so SSL calls report WANT_READ or
 * WANT_WRITE instead of waiting. The constructor makes the SSL object, attaches a BIO that carries
 * the Link, and for a client sets the name or address the server's certificate must match.
 * handshake, read and write each clear the error queue, make one SSL call and pass a failure to
 * outcome, which maps the two wants to POLLIN or POLLOUT and throws TlsError for the rest. Link
 * also marks end of stream and keeps the first bytes received for first_bytes.
 */
#include "core/tls_session.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane::core {

namespace {

// The most bytes Link::first keeps.
constexpr std::size_t kFirstBytes = 8192;

bool is_address(const std::string& name) {
  // Big enough for either form: 16 bytes for IPv6, 4 for IPv4.
  unsigned char raw[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), raw) == 1 || inet_pton(AF_INET6, name.c_str(), raw) == 1;
}

}  // namespace

// The socket under the TLS records. Our own instead of libcrypto's socket BIO: writes must not
// raise SIGPIPE when the peer has gone, and no call may block.
struct TlsSession::Link {
  explicit Link(int socket) : fd(socket) {}
  int fd;
  bool eof = false;
  std::string first;

  // The data was set to the session's Link by BIO_set_data in the constructor.
  static Link& of(BIO* bio) { return *static_cast<Link*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    for (;;) {
      // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE;
      // MSG_DONTWAIT keeps it from blocking even on a blocking socket.
      const ssize_t n = ::send(of(bio).fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        *written = static_cast<std::size_t>(n);
        return 1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
      // Any other error returns 0 with no retry flag, so SSL reports SSL_ERROR_SYSCALL and outcome
      // reads errno.
      return 0;
    }
  }

  static int read(BIO* bio, char* data, std::size_t size, std::size_t* got) {
    BIO_clear_retry_flags(bio);
    Link& link = of(bio);
    for (;;) {
      const ssize_t n = ::recv(link.fd, data, size, MSG_DONTWAIT);
      if (n > 0) {
        // Keeps only what still fits under kFirstBytes: with 8000 bytes kept and 500 read, 192 are
        // added; once full, nothing more.
        const std::size_t room = kFirstBytes - std::min(kFirstBytes, link.first.size());
        link.first.append(data, std::min(static_cast<std::size_t>(n), room));
        *got = static_cast<std::size_t>(n);
        return 1;
      }
      if (n == 0) {
        // Lets outcome tell a peer that closed apart from a failed system call.
        link.eof = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
      return 0;
    }
  }

  static long control(BIO* bio, int command, long, void*) {
    // Writes go straight to the socket, so a flush has nothing to do; commands not handled here
    // answer 0.
    if (command == BIO_CTRL_FLUSH) return 1;
    if (command == BIO_CTRL_EOF) return of(bio).eof ? 1 : 0;
    return 0;
  }

  static BIO_METHOD* method() {
    // Made once, on first use, and kept for the life of the process.
    static BIO_METHOD* made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvane socket");
      BIO_meth_set_write_ex(m, write);
      BIO_meth_set_read_ex(m, read);
      BIO_meth_set_ctrl(m, control);
      return m;
    }();
    return made;
  }
};

TlsSession::TlsSession(const TlsContext& context, int fd, const std::string& peer_name)
    : link_(new Link(fd)) {
  ERR_clear_error();
  ssl_ = SSL_new(context.native());
  // A BIO is made only when SSL_new succeeded; SSL_free of a null pointer does nothing.
  BIO* bio = ssl_ ? BIO_new(Link::method()) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    // The destructor does not run for a constructor that throws, so the Link is freed here.
    delete link_;
    throw TlsError(tls_error_text("cannot start a TLS session"));
  }
  BIO_set_data(bio, link_);
  BIO_set_init(bio, 1);
  // One BIO serves both directions, and the SSL object takes it over, so SSL_free frees it.
  SSL_set_bio(ssl_, bio, bio);
  if (context.role() == TlsContext::Role::Server) {
    SSL_set_accept_state(ssl_);
    return;
  }
  SSL_set_connect_state(ssl_);
  X509_VERIFY_PARAM* check = SSL_get0_param(ssl_);
  X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is checked as an IP address and sent with no server name, since SNI carries host
  // names only; a host name is both sent as SNI and checked against the certificate.
  const bool named = is_address(peer_name)
                         ? X509_VERIFY_PARAM_set1_ip_asc(check, peer_name.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl_, peer_name.c_str()) == 1 &&
                               X509_VERIFY_PARAM_set1_host(check, peer_name.c_str(), 0) == 1;
  if (!named) {
    SSL_free(ssl_);
    delete link_;
    throw TlsError("cannot verify a certificate for '" + peer_name + "'");
  }
}

TlsSession::~TlsSession() {
  SSL_free(ssl_);  // sends nothing: a connection ends with the socket, as a plain one does
  delete link_;
}

short TlsSession::outcome(int result, const char* doing) {
  // Saved first, since the calls below may change errno.
  const int system_error = errno;
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ) return POLLIN;
  if (error == SSL_ERROR_WANT_WRITE) return POLLOUT;
  std::string why;
  if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && link_->eof))
    why = "the peer closed the connection";
  else if (error == SSL_ERROR_SYSCALL)
    why = tls_error_text(std::strerror(system_error));
  else
    why = tls_error_text("failed");
  // Appends the certificate check's result when it did not pass, so a handshake that fails on a
  // certificate says what was wrong with it.
  const long verified = SSL_get_verify_result(ssl_);
  if (verified != X509_V_OK)
    why += " (" + std::string(X509_verify_cert_error_string(verified)) + ")";
  throw TlsError(std::string("TLS ") + doing + ": " + why);
}

short TlsSession::handshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  return result == 1 ? 0 : outcome(result, "handshake failed");
}

IoStep TlsSession::read(char* data, std::size_t size) {
  ERR_clear_error();
  std::size_t got = 0;
  const int result = SSL_read_ex(ssl_, data, size, &got);
  if (result == 1) return {got, 0};
  // A close_notify from the peer gives an empty IoStep, the end of the stream.
  if (SSL_get_error(ssl_, result) == SSL_ERROR_ZERO_RETURN) return {};
  return {0, outcome(result, "read failed")};
}

IoStep TlsSession::write(const char* data, std::size_t size) {
  ERR_clear_error();
  std::size_t written = 0;
  const int result = SSL_write_ex(ssl_, data, size, &written);
  if (result == 1) return {written, 0};
  return {0, outcome(result, "write failed")};
}

bool TlsSession::peer_closed() {
  // Decrypted bytes still buffered mean the peer has not closed.
  if (SSL_pending(ssl_) > 0) return false;
  ERR_clear_error();
  char byte;
  std::size_t got = 0;
  // Peeking consumes nothing; only WANT_READ or WANT_WRITE mean the connection is open with
  // nothing arrived yet, and every other outcome counts as closed.
  const int result = SSL_peek_ex(ssl_, &byte, 1, &got);
  if (result == 1) return false;
  const int error = SSL_get_error(ssl_, result);
  // Empties the queue so the errors of this probe are not reported by a later call.
  ERR_clear_error();
  return error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
}

const std::string& TlsSession::first_bytes() const { return link_->first; }

}  // namespace orvane::core
