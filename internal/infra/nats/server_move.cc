/*
 * Gets the client off a server that holds the connection but has stopped answering JetStream. The
 * caller reports the outcome of its requests to ServerMove: the first unanswered one starts a
 * clock, an answer clears it, and an unanswered one past the limit leads to DropConnection. That
 * function finds the client's socket among the process's open descriptors by its local address and
 * port, and shuts it down; reconnecting is left to the client.
 */
#include "internal/infra/nats/server_move.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/core/server_list.h"
#include "internal/infra/nats/client_error.h"
#include "internal/infra/nats/handles.h"

namespace nats {
namespace {

using logging::Field;

// The local port of socket `fd` and its address in text form, if it is an
// IP socket.
bool LocalOf(int fd, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // Also fails for descriptors that are no sockets, such as files and pipes, which is how the scan
  // passes over them.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return false;
  }
  char text[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    port = ntohs(in->sin_port);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    port = ntohs(in6->sin6_port);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  } else {
    return false;
  }
  ip = text;
  return true;
}

}  // namespace

bool DropConnection(const JetStream& js) {
  char* raw_ip = nullptr;
  int port = 0;
  if (natsConnection_GetLocalIPAndPort(js.connection(), &raw_ip, &port) !=
      NATS_OK) {
    return false;
  }
  const std::string want_ip = raw_ip != nullptr ? raw_ip : "";
  std::free(raw_ip);
  // The client keeps its socket to itself; the descriptor whose local end
  // is the connection's is that socket.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool dropped = false;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this listing itself has
    // open.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    std::string ip;
    int local_port = 0;
    if (!LocalOf(static_cast<int>(fd), ip, local_port)) continue;
    // The port alone is not enough, as sockets on different local addresses can share one.
    if (local_port == port && ip == want_ip) {
      // Closing would free the descriptor number for reuse while the client still holds it.
      dropped = ::shutdown(static_cast<int>(fd), SHUT_RDWR) == 0;
      break;
    }
  }
  ::closedir(dir);
  return dropped;
}

ServerMove::ServerMove(JetStream& js, const config::Config& cfg,
                       logging::Logger& logger)
    : js_(js),
      logger_(logger),
      several_(core::SplitServerList(cfg.NATS.URL).size() > 1) {}

bool ServerMove::Unanswered() {
  const auto now = std::chrono::steady_clock::now();
  // The first miss only starts the clock, so a single lost answer does not move the connection.
  if (!silent_since_) {
    silent_since_ = now;
    return false;
  }
  const auto silent = now - *silent_since_;
  // The start time is kept on this return: with misses at 0, 6 and 12 seconds, the one at 6
  // changes nothing and the one at 12 can move.
  if (!several_ || silent < kJetStreamSilenceBeforeMove ||
      natsConnection_Status(js_.connection()) != NATS_CONN_STATUS_CONNECTED) {
    return false;
  }
  char url[1024] = {0};
  if (natsConnection_GetConnectedUrl(js_.connection(), url, sizeof url) !=
      NATS_OK) {
    url[0] = '\0';
  }
  logger_.Warn(
      "JetStream not answering, moving to another server",
      {Field::String("url", ServerAddress(url)),
       Field::Int(
           "silent_seconds",
           std::chrono::duration_cast<std::chrono::seconds>(silent).count())});
  // Cleared before the drop, so the next server gets the full wait, and a drop that fails is not
  // tried again until another full silence.
  silent_since_.reset();
  return DropConnection(js_);
}

}  // namespace nats
