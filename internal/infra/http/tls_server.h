#ifndef INTERNAL_INFRA_HTTP_TLS_SERVER_H_
#define INTERNAL_INFRA_HTTP_TLS_SERVER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "internal/core/error.h"

// OpenSSL's types, so that users of this header need not include OpenSSL's.
struct ssl_ctx_st;
struct ssl_st;

namespace httpd {

// What one non-blocking step of a TLS session came to.
enum class TlsStep {
  kDone,       // the step is complete (or moved some bytes)
  kWantRead,   // call again once the socket is readable
  kWantWrite,  // call again once the socket is writable
  kEnd,        // the peer closed the session, or it failed: close the socket
};

// One TLS session on an accepted, non-blocking socket, driven by the
// caller's event loop. The socket stays the caller's to close; writes never
// raise SIGPIPE. Not thread-safe: one thread drives a session.
class TlsSession {
 public:
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Runs the server's side of the handshake as far as the socket allows.
  TlsStep Handshake();
  // Reads up to `cap` bytes of plain text into `buf`; on kDone `*got` > 0.
  TlsStep Read(char* buf, size_t cap, size_t* got);
  // Writes up to `n` bytes of `data`; on kDone `*sent` > 0. After a
  // kWantRead or kWantWrite the next call must pass the same bytes.
  TlsStep Write(const char* data, size_t n, size_t* sent);
  // Sends the closing alert where the socket takes it at once.
  void Close();

 private:
  friend class TlsServer;
  struct Free {
    void operator()(ssl_st* ssl) const;
  };
  explicit TlsSession(ssl_st* ssl) : ssl_(ssl) {}
  TlsStep Step(int rc);

  std::unique_ptr<ssl_st, Free> ssl_;
};

// The endpoint's certificate and key: TLS 1.2 at least. Immutable once
// loaded; NewSession may be called from any one thread at a time.
class TlsServer {
 public:
  // Loads the certificate chain (PEM, the server's own certificate first)
  // and its private key (PEM, unencrypted). Errors (kInvalidArgument), each
  // naming the key of the setting: "http.tls_cert: cannot read <path>:
  // <reason>", "http.tls_cert <path> holds no certificate: <reason>", the
  // same for http.tls_key and a private key, and "http.tls_key <path> does
  // not match http.tls_cert <path>".
  static core::Result<std::unique_ptr<TlsServer>> Load(
      const std::string& cert_file, const std::string& key_file);
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // A session on the accepted socket `fd`; nullptr when OpenSSL cannot
  // make one (out of memory).
  std::unique_ptr<TlsSession> NewSession(int fd) const;

 private:
  struct Free {
    void operator()(ssl_ctx_st* ctx) const;
  };
  explicit TlsServer(ssl_ctx_st* ctx) : ctx_(ctx) {}

  std::unique_ptr<ssl_ctx_st, Free> ctx_;
};

}  // namespace httpd

#endif  // INTERNAL_INFRA_HTTP_TLS_SERVER_H_
