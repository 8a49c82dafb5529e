#include "internal/infra/nats/connect_options.h"

#include <fcntl.h>
#include <nats/nats.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/core/server_list.h"
#include "internal/core/sys_io.h"
#include "internal/core/unique_fd.h"
#include "internal/infra/nats/nkey.h"

namespace nats {
namespace {

// The client's own default for the connect time-out.
constexpr int64_t kClientDefaultMillis = 2000;

core::Error Invalid(std::string message) {
  return core::Error(core::Code::kInvalidArgument, std::move(message));
}

// The content of the file that `key` names.
core::Result<std::string> ReadKeyFile(std::string_view key,
                                      const std::string& path) {
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string content;
  int err = fd ? core::ReadAll(fd.get(), content) : errno;
  if (err != 0) {
    return Invalid(
        fmt::format("{}: cannot read {}: {}", key, path, core::ErrnoText(err)));
  }
  return content;
}

// `text` without the white space around it (a file's last line end).
std::string Trimmed(std::string text) {
  const char* space = " \t\r\n";
  const size_t end = text.find_last_not_of(space);
  if (end == std::string::npos) return {};
  text.erase(end + 1);
  text.erase(0, text.find_first_not_of(space));
  return text;
}

// The client's reason for refusing a file's content: its last error text
// when it has one, else its status text.
core::Error Refused(std::string_view key, natsStatus s) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  return Invalid(fmt::format("{}: {}", key,
                             last == s && text != nullptr && *text != '\0'
                                 ? text
                                 : natsStatus_GetText(s)));
}

core::Status SetServers(natsOptions* opts, std::string_view urls) {
  std::vector<std::string> servers;
  for (std::string_view one : core::SplitServerList(urls)) {
    servers.emplace_back(one);
  }
  if (servers.size() <= 1) {
    const std::string url = servers.empty() ? std::string(urls) : servers[0];
    if (natsStatus s = natsOptions_SetURL(opts, url.c_str()); s != NATS_OK) {
      return Refused("nats.url", s);
    }
    return core::Ok();
  }
  std::vector<const char*> ptrs;
  for (const std::string& u : servers) ptrs.push_back(u.c_str());
  natsStatus s =
      natsOptions_SetServers(opts, ptrs.data(), static_cast<int>(ptrs.size()));
  if (s != NATS_OK) return Refused("nats.url", s);
  return core::Ok();
}

core::Status SetTLS(natsOptions* opts, const config::NATSConfig& n) {
  if (!n.TLSRequired()) return core::Ok();
  // Asked of the client, TLS is also demanded of the server: one that
  // offers none is refused instead of spoken to in plain text.
  if (natsStatus s = natsOptions_SetSecure(opts, true); s != NATS_OK) {
    return Refused("nats.url", s);
  }
  if (!n.TLSCA.empty()) {
    if (auto content = ReadKeyFile("nats.tls_ca", n.TLSCA); !content) {
      return std::move(content).error();
    }
    natsStatus s = natsOptions_LoadCATrustedCertificates(opts, n.TLSCA.c_str());
    if (s != NATS_OK) return Refused("nats.tls_ca", s);
  }
  if (!n.TLSCert.empty()) {
    for (const auto& [key, path] : {std::pair{"nats.tls_cert", &n.TLSCert},
                                    std::pair{"nats.tls_key", &n.TLSKey}}) {
      if (auto content = ReadKeyFile(key, *path); !content) {
        return std::move(content).error();
      }
    }
    natsStatus s = natsOptions_LoadCertificatesChain(opts, n.TLSCert.c_str(),
                                                     n.TLSKey.c_str());
    if (s != NATS_OK) return Refused("nats.tls_cert", s);
  }
  if (!n.TLSServerName.empty()) {
    natsStatus s =
        natsOptions_SetExpectedHostname(opts, n.TLSServerName.c_str());
    if (s != NATS_OK) return Refused("nats.tls_server_name", s);
  }
  return core::Ok();
}

core::Status SetLogin(natsOptions* opts, const config::NATSConfig& n,
                      std::vector<std::string>& secrets) {
  if (!n.Credentials.empty()) {
    auto content = ReadKeyFile("nats.credentials", n.Credentials);
    if (!content) return std::move(content).error();
    natsStatus s = natsOptions_SetUserCredentialsFromFiles(
        opts, n.Credentials.c_str(), nullptr);
    if (s != NATS_OK) return Refused("nats.credentials", s);
  }
  if (!n.NKeySeed.empty()) {
    auto content = ReadKeyFile("nats.nkey_seed", n.NKeySeed);
    if (!content) return std::move(content).error();
    std::string seed = Trimmed(std::move(*content));
    auto public_key = PublicKeyFromSeed(seed);
    if (!public_key) {
      return Invalid(fmt::format("nats.nkey_seed {}: {}", n.NKeySeed,
                                 public_key.error().Message()));
    }
    secrets.push_back(std::move(seed));
    natsStatus s = natsOptions_SetNKeyFromSeed(opts, public_key->c_str(),
                                               n.NKeySeed.c_str());
    if (s != NATS_OK) return Refused("nats.nkey_seed", s);
  }
  if (!n.TokenFile.empty()) {
    auto content = ReadKeyFile("nats.token_file", n.TokenFile);
    if (!content) return std::move(content).error();
    std::string token = Trimmed(std::move(*content));
    if (token.empty()) {
      return Invalid(fmt::format("nats.token_file {} is empty", n.TokenFile));
    }
    natsStatus s = natsOptions_SetToken(opts, token.c_str());
    secrets.push_back(std::move(token));
    if (s != NATS_OK) return Refused("nats.token_file", s);
  }
  return core::Ok();
}

}  // namespace

core::Result<ConnectOptions> MakeConnectOptions(const config::Config& cfg,
                                                std::string_view servers) {
  ConnectOptions out;
  natsOptions* raw = nullptr;
  if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) {
    return core::Error(core::Code::kUnavailable, natsStatus_GetText(s));
  }
  out.options.reset(raw);
  natsOptions* opts = out.options.get();
  if (auto st = SetServers(opts, servers.empty() ? cfg.NATS.URL : servers);
      !st) {
    return std::move(st).error();
  }
  // A zero connect time-out would make every attempt fail at once: it is
  // taken as unset. Negative values are passed on.
  int64_t timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Timeouts.Server)
          .count();
  if (timeout == 0) timeout = kClientDefaultMillis;
  if (natsStatus s = natsOptions_SetTimeout(opts, timeout); s != NATS_OK) {
    return Refused("timeouts.server", s);
  }
  if (auto st = SetTLS(opts, cfg.NATS); !st) return std::move(st).error();
  if (auto st = SetLogin(opts, cfg.NATS, out.secrets); !st) {
    return std::move(st).error();
  }
  return out;
}

}  // namespace nats
