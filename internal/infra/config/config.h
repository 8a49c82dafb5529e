#ifndef INTERNAL_INFRA_CONFIG_CONFIG_H_
#define INTERNAL_INFRA_CONFIG_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace config {

using Duration = std::chrono::nanoseconds;

struct NATSConfig {
  std::string URL;
  std::string Stream;
  std::string Consumer;
  std::string Client;
  std::string Cluster;
  // TLS: the CA file the server's certificate must chain to, the client's
  // certificate and key for mutual TLS, and the name the server's
  // certificate must carry when the URL holds an address. Any of them, or a
  // "tls://" URL, makes TLS required.
  std::string TLSCA;
  std::string TLSCert;
  std::string TLSKey;
  std::string TLSServerName;
  // At most one way of logging in outside the URL: a JWT credentials file,
  // a file holding an nkey seed, or a file holding a token.
  std::string Credentials;
  std::string NKeySeed;
  std::string TokenFile;

  // True when the connection must be encrypted (see TLSCA).
  bool TLSRequired() const;
};

struct PostgresConfig {
  std::string URL;
  int32_t MaxConns = 0;
  int32_t MinConns = 0;
};

// app.mode: kAppModeSequential (the default) or kAppModePipelined.
inline constexpr const char* kAppModeSequential = "sequential";
inline constexpr const char* kAppModePipelined = "pipelined";

struct AppConfig {
  int64_t BatchSize = 0;
  Duration BatchTimeout{0};
  std::string Mode;
};

struct LogConfig {
  std::string Level;
  std::string Format;
};

struct PublisherConfig {
  std::string Topic;
  // Where telegrams that cannot be processed go instead of being given up;
  // empty: nowhere.
  std::string DeadLetterTopic;
  // Where each change of a stored flight is published; empty: nowhere.
  std::string FlightTopic;
};

struct FlightsConfig {
  // Links every stored telegram to its flight and keeps the flight rows;
  // off: no flight table is read or written.
  bool Enabled = false;
};

struct SubscriptionConfig {
  std::string Topic;
  std::string QueueGroup;
};

// parser.profile: kParserProfileStrict (the default) or kParserProfileIcao.
inline constexpr const char* kParserProfileStrict = "strict";
inline constexpr const char* kParserProfileIcao = "icao";

struct ParserConfig {
  std::string Profile;
};

struct TimeoutsConfig {
  Duration Server{0};
  Duration ReconnectWait{0};
  Duration Close{0};
  Duration AckWait{0};
};

struct HTTPConfig {
  // "host:port" of the health and metrics endpoint; empty: no endpoint.
  std::string Listen;
  // A file holding the token every request but /livez must bring as
  // "Authorization: Bearer <token>"; empty: no token asked for.
  std::string TokenFile;
  // Certificate and key files: the endpoint speaks HTTPS.
  std::string TLSCert;
  std::string TLSKey;
  // Serves a non-loopback address without token or TLS on purpose.
  bool Insecure = false;
};

// True when `listen` ("host:port") names only this machine: "localhost",
// an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1. An empty host
// means every address.
bool IsLoopbackListen(std::string_view listen);

// The service configuration: loaded once at start, then only read, shared
// by reference with every component.
struct Config {
  NATSConfig NATS;
  PostgresConfig Postgres;
  AppConfig App;
  LogConfig Log;
  PublisherConfig Publisher;
  SubscriptionConfig Subscription;
  TimeoutsConfig Timeouts;
  ParserConfig Parser;
  HTTPConfig HTTP;
  FlightsConfig Flights;

  // Success, or the plain message of the first failed check
  // ("nats.url is required", ...).
  core::Status Validate() const;
};

// Environment variables as name and value, in the order the process lists
// them: where two variables name the same key, the later one wins.
using Environment = std::vector<std::pair<std::string, std::string>>;

// Reads "configs/config.<app_env>.toml" (an empty `app_env` means "dev")
// relative to `dir` (empty means the working directory), overlays the
// "ORVELT_" variables of `environment`, applies the defaults and validates.
// The path is cleaned lexically before it is opened. Touches no process
// state besides reading that one file, so it is safe from any thread.
// Errors, each one chain: "error loading config file '%s': %w" (the path
// relative to `dir`; missing, unreadable or malformed file), "error
// unmarshaling config: %w" (a value that cannot be converted; the cause
// names the key), "config validation failed: %w". Logs nothing, throws
// nothing.
core::Result<Config> LoadConfig(std::string_view dir, std::string_view app_env,
                                const Environment& environment);

// The wiring's entry: LoadConfig for this process, from its working
// directory, APP_ENV and environment. The one place that reads them.
core::Result<Config> ProvideConfig();

}  // namespace config

#endif  // INTERNAL_INFRA_CONFIG_CONFIG_H_
