#ifndef INTERNAL_INFRA_HTTP_ENDPOINT_H_
#define INTERNAL_INFRA_HTTP_ENDPOINT_H_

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

// One handler per path, called on the endpoint's own threads; each must be
// safe to call concurrently and must answer at once.
struct Routes {
  std::function<Response()> livez;
  std::function<Response()> readyz;
  std::function<Response()> metrics;
};

// A small HTTP server for GET /livez, /readyz and /metrics. It listens on
// one address and serves from threads of its own, so a slow or stuck
// client never holds up the caller; anything else gets 404.
class Endpoint {
 public:
  // Binds `listen` ("host:port", IPv6 hosts in brackets) and starts
  // serving. Errors: "invalid address %q" (kInvalidArgument), "cannot
  // listen on %s: %s" (kUnavailable) when the port cannot be bound.
  static core::Result<std::unique_ptr<Endpoint>> Start(std::string_view listen,
                                                       Routes routes);
  // Stops serving and waits for the serving thread.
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
