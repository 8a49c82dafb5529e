#include "internal/infra/http/endpoint.h"

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace httpd {
namespace {

// Each open connection holds a thread until it goes idle for the keep-alive
// time-out: a few threads let probes and scrapes of several clients run at
// once; nothing here is heavy.
constexpr size_t kServingThreads = 4;

core::Result<std::pair<std::string, int>> SplitAddress(std::string_view text) {
  auto invalid = [&] {
    return core::Errorf(core::Code::kInvalidArgument, "invalid address \"{}\"",
                        text);
  };
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return invalid();
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return invalid();
    host = host.substr(1, host.size() - 2);
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(),
                                   port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return invalid();
  }
  return std::make_pair(std::string(host), port);
}

void Serve(httplib::Server& svr, const std::string& path,
           std::function<Response()> handler) {
  if (!handler) return;
  svr.Get(path, [handler = std::move(handler)](const httplib::Request&,
                                               httplib::Response& res) {
    Response r = handler();
    res.status = r.status;
    res.set_content(r.body, r.content_type.c_str());
  });
}

}  // namespace

struct Endpoint::Server {
  httplib::Server svr;
};

Endpoint::Endpoint(std::unique_ptr<Server> server, int port)
    : server_(std::move(server)), port_(port) {
  thread_ = std::thread([s = server_.get()] { s->svr.listen_after_bind(); });
}

Endpoint::~Endpoint() {
  server_->svr.stop();
  if (thread_.joinable()) thread_.join();
}

core::Result<std::unique_ptr<Endpoint>> Endpoint::Start(std::string_view listen,
                                                        Routes routes) {
  auto address = SplitAddress(listen);
  if (!address) return address.error();
  auto server = std::make_unique<Server>();
  httplib::Server& svr = server->svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  svr.set_read_timeout(5, 0);
  svr.set_write_timeout(5, 0);
  svr.set_keep_alive_timeout(2);
  Serve(svr, "/livez", std::move(routes.livez));
  Serve(svr, "/readyz", std::move(routes.readyz));
  Serve(svr, "/metrics", std::move(routes.metrics));

  errno = 0;
  int port = address->second;
  bool bound = port == 0 ? (port = svr.bind_to_any_port(address->first)) > 0
                         : svr.bind_to_port(address->first, port);
  if (!bound) {
    const int err = errno;
    return core::Errorf(core::Code::kUnavailable, "cannot listen on {}: {}",
                        listen, err != 0 ? std::strerror(err) : "cannot bind");
  }
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(server), port));
}

}  // namespace httpd
