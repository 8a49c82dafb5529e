// The checks of a loaded configuration: what the service cannot work
// with stops the start with a plain message naming the keys.
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/server_list.h"
#include "internal/infra/config/config.h"
#include "internal/infra/config/subject.h"

namespace config {
namespace {

core::Error Plain(std::string_view message) {
  return core::Error(core::Code::kInvalidArgument, std::string(message));
}

// True when one of the URLs of a server list carries user information
// ("user@", "user:password@" or "token@") before its host.
bool URLHasUserInfo(std::string_view urls) {
  for (std::string_view url : core::SplitServerList(urls)) {
    size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    std::string_view authority = url.substr(start);
    authority = authority.substr(0, authority.find('/'));
    if (authority.find('@') != std::string_view::npos) return true;
  }
  return false;
}

// The first two NATS login settings that are set together, or an empty
// text: one way of logging in at most.
std::string ClashingLogins(const NATSConfig& n) {
  const std::pair<std::string_view, bool> logins[] = {
      {"nats.credentials", !n.Credentials.empty()},
      {"nats.nkey_seed", !n.NKeySeed.empty()},
      {"nats.token_file", !n.TokenFile.empty()},
      {"the user information of nats.url", URLHasUserInfo(n.URL)},
  };
  std::string_view first;
  for (const auto& [name, set] : logins) {
    if (!set) continue;
    if (!first.empty()) return fmt::format("{} and {}", first, name);
    first = name;
  }
  return {};
}

// Both files of a certificate, or neither.
std::string HalfACertificate(std::string_view section, const std::string& cert,
                             const std::string& key) {
  if (cert.empty() == key.empty()) return {};
  return fmt::format("{0}.tls_cert and {0}.tls_key go together: set both",
                     section);
}

}  // namespace

bool NATSConfig::TLSRequired() const {
  if (!TLSCA.empty() || !TLSCert.empty() || !TLSKey.empty() ||
      !TLSServerName.empty()) {
    return true;
  }
  for (std::string_view url : core::SplitServerList(URL)) {
    if (url.size() >= 6 &&
        (url.substr(0, 6) == "tls://" || url.substr(0, 6) == "TLS://")) {
      return true;
    }
  }
  return false;
}

bool IsLoopbackListen(std::string_view listen) {
  size_t colon = listen.rfind(':');
  std::string_view host =
      colon == std::string_view::npos ? listen : listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    return host == "::1";
  }
  if (host == "localhost") return true;
  // 127.a.b.c, each part a decimal byte.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::string_view rest = host;
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + (ch - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    if (rest.empty()) return false;
  }
  return parts == 4;
}

core::Status Config::Validate() const {
  if (NATS.URL.empty()) return Plain("nats.url is required");
  if (Subscription.Topic.empty() && NATS.Stream.empty()) {
    return Plain("subscription.topic or nats.stream is required");
  }
  if (Publisher.Topic.empty()) return Plain("publisher.topic is required");
  // Records published where the raw telegrams are consumed would come back
  // as telegrams, be stored and published again, without end.
  const std::string raw =
      Subscription.Topic.empty() ? "telegram.>" : Subscription.Topic;
  if (SubjectsOverlap(Publisher.Topic, raw)) {
    return Plain("publisher.topic must not lie within subscription.topic");
  }
  if (!Publisher.DeadLetterTopic.empty()) {
    if (SubjectsOverlap(Publisher.DeadLetterTopic, raw)) {
      return Plain(
          "publisher.dead_letter_topic must not overlap subscription.topic");
    }
    if (SubjectsOverlap(Publisher.DeadLetterTopic, Publisher.Topic)) {
      return Plain(
          "publisher.dead_letter_topic must not overlap publisher.topic");
    }
  }
  if (!Publisher.FlightTopic.empty()) {
    // Flight changes taken for telegrams or records would be stored or
    // read as what they are not.
    if (SubjectsOverlap(Publisher.FlightTopic, raw)) {
      return Plain(
          "publisher.flight_topic must not overlap subscription.topic");
    }
    if (SubjectsOverlap(Publisher.FlightTopic, Publisher.Topic)) {
      return Plain("publisher.flight_topic must not overlap publisher.topic");
    }
    if (!Publisher.DeadLetterTopic.empty() &&
        SubjectsOverlap(Publisher.FlightTopic, Publisher.DeadLetterTopic)) {
      return Plain(
          "publisher.flight_topic must not overlap "
          "publisher.dead_letter_topic");
    }
  }
  if (Postgres.URL.empty()) return Plain("postgres.url is required");
  if (App.BatchSize <= 0) return Plain("app.batch_size must be greater than 0");
  if (App.BatchTimeout <= Duration{0}) {
    return Plain("app.batch_timeout must be greater than 0");
  }
  if (!App.Mode.empty() && App.Mode != kAppModeSequential &&
      App.Mode != kAppModePipelined) {
    return Plain("app.mode must be \"sequential\" or \"pipelined\"");
  }
  if (!Parser.Profile.empty() && Parser.Profile != kParserProfileStrict &&
      Parser.Profile != kParserProfileIcao) {
    return Plain("parser.profile must be \"strict\" or \"icao\"");
  }
  // Zero means the server's default; a negative wait cannot be meant.
  if (Timeouts.AckWait < Duration{0}) {
    return Plain("timeouts.ack_wait must not be negative");
  }
  if (std::string clash = ClashingLogins(NATS); !clash.empty()) {
    return Plain(
        fmt::format("{} are both set: use one way of logging in", clash));
  }
  if (std::string half = HalfACertificate("nats", NATS.TLSCert, NATS.TLSKey);
      !half.empty()) {
    return Plain(half);
  }
  if (std::string half = HalfACertificate("http", HTTP.TLSCert, HTTP.TLSKey);
      !half.empty()) {
    return Plain(half);
  }
  // An endpoint reachable from other machines would let anyone read the
  // service's state; it is served so only when protected or said on
  // purpose.
  if (!HTTP.Listen.empty() && !IsLoopbackListen(HTTP.Listen) &&
      HTTP.TokenFile.empty() && HTTP.TLSCert.empty() && !HTTP.Insecure) {
    return Plain(fmt::format(
        "http.listen {} is not a loopback address: set http.token_file or "
        "http.tls_cert, or http.insecure = true to serve it unprotected",
        HTTP.Listen));
  }
  return core::Ok();
}

}  // namespace config
