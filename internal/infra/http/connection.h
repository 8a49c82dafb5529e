#ifndef INTERNAL_INFRA_HTTP_CONNECTION_H_
#define INTERNAL_INFRA_HTTP_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/infra/http/bearer.h"
#include "internal/infra/http/endpoint.h"
#include "internal/infra/http/tls_server.h"

// Internal to the http folder: one client connection of the endpoint, how
// its socket is read and written (plain or TLS), and the answer to its
// request. Used on the endpoint's serving thread only.
namespace httpd {

// The response `r` as sent, head and body; with `head_only` the head alone
// (for HEAD), Content-Length still that of the body. Every response closes
// its connection.
std::string Serialize(const Response& r, bool head_only);

// A plain-text response of `status` with `text` and a line feed as body.
Response Plain(int status, std::string_view text);

// The response to a complete request head; `bearer` null: no token asked.
// 400 for a malformed request line, 401 without the token (but /livez),
// 405 for a method other than GET and HEAD, 404 for an unknown path or an
// unset handler, 500 when the handler throws.
std::string Answer(std::string_view head, const Routes& routes,
                   const BearerCheck* bearer);

// What one step of reading from or writing to a client came to.
enum class Io { kMoved, kWantRead, kWantWrite, kEnd };

// One client connection: where its request, or the answer to it, stands.
struct Connection {
  uint64_t order = 0;  // accept order: the lowest is the oldest
  std::chrono::steady_clock::time_point deadline;
  uint32_t events = 0;              // what the epoll set waits for
  std::unique_ptr<TlsSession> tls;  // null: plain HTTP
  bool handshaken = false;
  bool answering = false;
  std::string in;
  std::string out;
  size_t sent = 0;
};

// The Io of a TLS step: kDone moved bytes, kEnd ends the connection.
Io FromTls(TlsStep step);

// Reads what the client sent, up to `cap` bytes; kMoved with `*got` > 0.
Io Receive(int fd, Connection& c, char* buf, size_t cap, size_t* got);

// Sends what the socket takes of `data`; kMoved with `*sent` > 0.
Io Send(int fd, Connection& c, std::string_view data, size_t* sent);

}  // namespace httpd

#endif  // INTERNAL_INFRA_HTTP_CONNECTION_H_
