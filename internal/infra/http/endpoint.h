#ifndef INTERNAL_INFRA_HTTP_ENDPOINT_H_
#define INTERNAL_INFRA_HTTP_ENDPOINT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/core/error.h"

namespace httpd {

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// One handler per path, called on the endpoint's serving thread; each must
// answer at once (no I/O that can block), or every other client waits.
// An unset handler's paths get 404.
struct Routes {
  std::function<Response()> livez;
  std::function<Response()> readyz;
  std::function<Response()> metrics;
  // /flights and every path below it, with the path and the query (the
  // text after '?', as sent). It may wait, but only within a short bound
  // of its own: every other client waits meanwhile.
  std::function<Response(std::string_view path, std::string_view query)>
      flights;
};

// The bounds that keep the endpoint from being starved or from starving the
// rest of the process.
struct Limits {
  // A request not complete this long after its connection was accepted, or
  // a response not written this long after it was ready, closes the
  // connection.
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  // Open client connections at most. When all are taken, a new connection
  // takes the place of the oldest one that is still waiting for its request
  // (slow or idle clients give way to fresh ones); when every one is being
  // answered, the new connection is accepted and closed at once.
  size_t max_connections = 64;
  // Descriptors the endpoint leaves free for the rest of the process: it
  // accepts no connection that would leave fewer (see RoomToAccept), and
  // leaves new clients waiting in the listen queue until there is room.
  size_t descriptor_reserve = 256;
};

// Who may ask the endpoint, and over what. All empty: plain HTTP, open to
// every client that can reach the address.
struct Access {
  // When set, every request but /livez must carry "Authorization: Bearer
  // <token>"; any other gets 401 with "WWW-Authenticate: Bearer". Only a
  // digest of it is kept (see BearerCheck).
  std::string token;
  // PEM files of the certificate chain and its private key: when set, the
  // endpoint speaks only HTTPS (TLS 1.2 at least); a client that does not
  // finish its handshake within the read time-out is closed, and one that
  // speaks plain HTTP is closed at once.
  std::string tls_cert_file;
  std::string tls_key_file;
};

// A small HTTP/1.x server for GET (and HEAD) /livez, /readyz, /metrics and
// /flights (with the paths below it); anything else gets 404, another method
// 405. One thread of its own serves every connection without blocking (one
// request per connection, then the connection is closed), so a slow or silent
// client never holds up another one, nor the caller.
class Endpoint {
 public:
  // Binds `listen` ("host:port", IPv6 hosts in brackets; port 0 takes a
  // free one) and starts serving. Errors: "invalid address %q"
  // (kInvalidArgument); the errors of TlsServer::Load (kInvalidArgument)
  // when the certificate or key cannot be used; "cannot listen on %s: %s"
  // (kUnavailable) when the port cannot be bound or the serving thread
  // cannot be set up.
  static core::Result<std::unique_ptr<Endpoint>> Start(std::string_view listen,
                                                       Routes routes,
                                                       Limits limits = {},
                                                       Access access = {});
  // Stops serving, closes every connection and waits for the thread.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  int port() const { return port_; }

 private:
  struct Server;
  Endpoint(std::unique_ptr<Server> server, int port);

  std::unique_ptr<Server> server_;
  int port_;
  std::thread thread_;  // last: joined before the server goes
};

}  // namespace httpd

#endif  // INTERNAL_INFRA_HTTP_ENDPOINT_H_
