#include "core/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>

namespace orvane::core {

namespace {

// Never ask for a key's pass phrase: the prompt would wait on a terminal nobody watches.
int no_pass_phrase(char*, int, int, void*) { return 0; }

[[noreturn]] void fail(const std::string& what, const std::string& file) {
  throw TlsError(what + " " + file + ": " + tls_error_text("unknown reason"));
}

void use_own_certificate(SSL_CTX* ctx, const TlsFiles& files) {
  const std::string& certificate = *files.certificate;
  const std::string& key = files.key.value_or(certificate);
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1)
    fail("cannot use the certificate file", certificate);
  // Also checks that the key belongs to the certificate.
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    fail("cannot use the key file", key);
}

void trust(SSL_CTX* ctx, const std::string& authority, int mode) {
  if (SSL_CTX_load_verify_locations(ctx, authority.c_str(), nullptr) != 1)
    fail("cannot use the CA file", authority);
  SSL_CTX_set_verify(ctx, mode, nullptr);
}

}  // namespace

std::string tls_error_text(const std::string& fallback) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    if (!ERR_SYSTEM_ERROR(code) && ERR_GET_REASON(code) == ERR_R_SYS_LIB) continue;  // says no more
    const char* reason = ERR_SYSTEM_ERROR(code) ? std::strerror(ERR_GET_REASON(code))
                                                : ERR_reason_error_string(code);
    const std::string part = reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    if (text.find(part) == std::string::npos) text += (text.empty() ? "" : ", ") + part;
  }
  return text.empty() ? fallback : text;
}

TlsContext::TlsContext(Role role, const TlsFiles& files) : role_(role), ctx_(nullptr) {
  const bool server = role == Role::Server;
  if (server && !files.certificate)
    throw TlsError("a TLS server needs a certificate file");
  if (!server && !files.authority)
    throw TlsError("a TLS client needs a CA file to verify the server's certificate with");
  if (!files.certificate && files.key) throw TlsError("a key file needs its certificate file");
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(
      SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()), &SSL_CTX_free);
  if (!ctx) throw TlsError(tls_error_text("cannot make a TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(ctx.get(), no_pass_phrase);
  // Sockets are non-blocking: a record may go out in parts, from the same bytes each time.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
  // Frames carry their own lengths, so a connection closed between them without a TLS
  // close_notify is an ordinary end, as it is over plain TCP.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Connections live long and are not resumed: no session state is kept or handed out.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (server) SSL_CTX_set_num_tickets(ctx.get(), 0);
  if (files.certificate) use_own_certificate(ctx.get(), files);
  if (files.authority) {
    if (server) {
      trust(ctx.get(), *files.authority, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
      SSL_CTX_set_client_CA_list(ctx.get(), SSL_load_client_CA_file(files.authority->c_str()));
    } else {
      trust(ctx.get(), *files.authority, SSL_VERIFY_PEER);
    }
  }
  ctx_ = ctx.release();
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace orvane::core
