#include "internal/infra/http/tls_server.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace httpd {
namespace {

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when
// the client has gone; this one sends with MSG_NOSIGNAL, as the plain
// endpoint does. The socket descriptor is the BIO's data; the BIO never
// closes it.
int SocketOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int SocketWrite(BIO* bio, const char* data, int n) {
  BIO_clear_retry_flags(bio);
  ssize_t sent;
  do {
    sent = ::send(SocketOf(bio), data, static_cast<size_t>(n), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(sent);
}

int SocketRead(BIO* bio, char* buf, int cap) {
  BIO_clear_retry_flags(bio);
  ssize_t got;
  do {
    got = ::recv(SocketOf(bio), buf, static_cast<size_t>(cap), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(got);
}

long SocketCtrl(BIO*, int cmd, long, void*) {  // NOLINT(runtime/int)
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once, never freed: sessions of every endpoint share it.
const BIO_METHOD* SocketMethod() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                 "endpoint socket");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketCtrl);
    BIO_meth_set_create(m, SocketCreate);
    return m;
  }();
  return method;
}

// OpenSSL's reason for the last failure on this thread's error queue.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();  // NOLINT(runtime/int)
  const char* reason = ERR_reason_error_string(code);
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// "" when the file at `path` can be opened for reading, else why not.
std::string Unreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "";
}

// An encrypted key must not make OpenSSL ask for a pass phrase on the
// terminal: it is refused instead.
int NoPassPhrase(char*, int, int, void*) { return 0; }

core::Error Invalid(std::string message) {
  return core::Errorf(core::Code::kInvalidArgument, "{}", message);
}

}  // namespace

void TlsSession::Free::operator()(ssl_st* ssl) const { SSL_free(ssl); }
void TlsServer::Free::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

TlsStep TlsSession::Step(int rc) {
  const int err = SSL_get_error(ssl_.get(), rc);
  ERR_clear_error();
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return TlsStep::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsStep::kWantWrite;
    default:
      return TlsStep::kEnd;
  }
}

TlsStep TlsSession::Handshake() {
  ERR_clear_error();
  const int rc = SSL_accept(ssl_.get());
  return rc == 1 ? TlsStep::kDone : Step(rc);
}

TlsStep TlsSession::Read(char* buf, size_t cap, size_t* got) {
  ERR_clear_error();
  const int rc = SSL_read_ex(ssl_.get(), buf, cap, got);
  return rc == 1 ? TlsStep::kDone : Step(rc);
}

TlsStep TlsSession::Write(const char* data, size_t n, size_t* sent) {
  ERR_clear_error();
  const int rc = SSL_write_ex(ssl_.get(), data, n, sent);
  return rc == 1 ? TlsStep::kDone : Step(rc);
}

void TlsSession::Close() {
  if (SSL_is_init_finished(ssl_.get())) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
}

core::Result<std::unique_ptr<TlsServer>> TlsServer::Load(
    const std::string& cert_file, const std::string& key_file) {
  std::unique_ptr<TlsServer> server(
      new TlsServer(SSL_CTX_new(TLS_server_method())));
  SSL_CTX* ctx = server->ctx_.get();
  if (ctx == nullptr) {
    return Invalid("cannot set up TLS: " + OpenSslReason());
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(
      ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx, NoPassPhrase);

  if (std::string why = Unreadable(cert_file); !why.empty()) {
    return Invalid("http.tls_cert: cannot read " + cert_file + ": " + why);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return Invalid("http.tls_cert " + cert_file +
                   " holds no certificate: " + OpenSslReason());
  }
  if (std::string why = Unreadable(key_file); !why.empty()) {
    return Invalid("http.tls_key: cannot read " + key_file + ": " + why);
  }
  // Read apart from the certificate, so that a key of another certificate
  // is told from a file that holds no key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr,
                                                          EVP_PKEY_free);
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_file(key_file.c_str(), "r"), BIO_free);
    if (in != nullptr) {
      key.reset(
          PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassPhrase, nullptr));
    }
  }
  if (key == nullptr) {
    return Invalid("http.tls_key " + key_file +
                   " holds no private key: " + OpenSslReason());
  }
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), key.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Invalid("http.tls_key " + key_file +
                   " does not match http.tls_cert " + cert_file);
  }
  return server;
}

std::unique_ptr<TlsSession> TlsServer::NewSession(int fd) const {
  const BIO_METHOD* method = SocketMethod();
  if (method == nullptr) return nullptr;
  std::unique_ptr<TlsSession> session(new TlsSession(SSL_new(ctx_.get())));
  if (session->ssl_ == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // The session owns the BIO from here, for reading and writing.
  SSL_set_bio(session->ssl_.get(), bio, bio);
  return session;
}

}  // namespace httpd
