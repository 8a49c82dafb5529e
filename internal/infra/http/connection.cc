/*
 * Turns a request head into the bytes of its answer, and moves bytes over a client socket, plain
 * or TLS. Answer parses the request line, checks the token and picks a handler; whatever the
 * outcome, the reply is built by Serialize. Receive and Send make one successful transfer at most
 * and report it as an Io, so the caller handles both transports alike and decides what to wait
 * for.
 */
#include "internal/infra/http/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace httpd {
namespace {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

}  // namespace

std::string Serialize(const Response& r, bool head_only) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "Connection: close\r\n",
      r.status, Reason(r.status), r.content_type, r.body.size());
  // HTTP asks for these two headers with their statuses: the scheme to log in with on 401, the
  // accepted methods on 405.
  if (r.status == 401) out += "WWW-Authenticate: Bearer\r\n";
  if (r.status == 405) out += "Allow: GET, HEAD\r\n";
  out += "\r\n";
  if (!head_only) out += r.body;
  return out;
}

// The line feed counts in Content-Length: "unauthorized" is sent as 13 bytes.
Response Plain(int status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text) + "\n"};
}

std::string Answer(std::string_view head, const Routes& routes,
                   const BearerCheck* bearer) {
  // The head comes without its closing blank line, so a request with no headers has no line break;
  // `eol` is then npos and substr takes everything.
  const size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  // "GET /livez HTTP/1.1" has spaces at 3 and 10, which gives the method "GET" and a path of 6
  // characters from position 4. With one space both searches find the same one, and the line is
  // refused.
  if (sp1 == std::string_view::npos || sp2 == sp1 ||
      !line.substr(sp2 + 1).starts_with("HTTP/")) {
    return Serialize(Plain(400, "bad request"), false);
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t mark = path.find('?');
  // Taken before `path` is cut at the mark, as the cut drops the query from the view.
  const std::string_view query =
      mark == std::string_view::npos ? "" : path.substr(mark + 1);
  path = path.substr(0, mark);
  const bool head_only = method == "HEAD";
  // Before anything else, so that a client without the token learns
  // nothing of the paths and methods served.
  if (bearer != nullptr && path != "/livez" && !bearer->Allows(head)) {
    return Serialize(Plain(401, "unauthorized"), head_only);
  }
  if (method != "GET" && !head_only) {
    return Serialize(Plain(405, "method not allowed"), false);
  }
  if (path == "/flights" || path.starts_with("/flights/")) {
    if (!routes.flights) return Serialize(Plain(404, "not found"), head_only);
    // An exception leaving the handler would escape the serving thread and terminate the process.
    try {
      return Serialize(routes.flights(path, query), head_only);
    } catch (...) {
      return Serialize(Plain(500, "internal error"), head_only);
    }
  }
  const std::function<Response()>* handler = nullptr;
  if (path == "/livez") handler = &routes.livez;
  if (path == "/readyz") handler = &routes.readyz;
  if (path == "/metrics") handler = &routes.metrics;
  // Null means an unknown path; an empty function means a known path whose handler was not set.
  if (handler == nullptr || !*handler) {
    return Serialize(Plain(404, "not found"), head_only);
  }
  try {
    return Serialize((*handler)(), head_only);
  } catch (...) {
    return Serialize(Plain(500, "internal error"), head_only);
  }
}

Io FromTls(TlsStep step) {
  switch (step) {
    case TlsStep::kDone:
      return Io::kMoved;
    case TlsStep::kWantRead:
      return Io::kWantRead;
    case TlsStep::kWantWrite:
      return Io::kWantWrite;
    case TlsStep::kEnd:
      break;
  }
  return Io::kEnd;
}

// For plain HTTP `fd` must be non-blocking, or an idle client would hold the thread here. A read
// of 0 bytes, the client's end of stream, gives kEnd just as an error does.
Io Receive(int fd, Connection& c, char* buf, size_t cap, size_t* got) {
  if (c.tls) return FromTls(c.tls->Read(buf, cap, got));
  for (;;) {
    const ssize_t n = ::read(fd, buf, cap);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return Io::kMoved;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Io::kWantRead;
    }
    return Io::kEnd;
  }
}

Io Send(int fd, Connection& c, std::string_view data, size_t* sent) {
  if (c.tls) return FromTls(c.tls->Write(data.data(), data.size(), sent));
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which by default kills the process. `data` must not be empty, since a result of 0 counts as
    // kEnd.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      *sent = static_cast<size_t>(n);
      return Io::kMoved;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Io::kWantWrite;
    }
    return Io::kEnd;
  }
}

}  // namespace httpd
