#ifndef INTERNAL_INFRA_CONFIG_CONFIG_H_
#define INTERNAL_INFRA_CONFIG_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/core/error.h"

namespace config {

using Duration = std::chrono::nanoseconds;

struct NATSConfig {
  std::string URL;
  std::string Stream;
  std::string Consumer;
  std::string Client;
  std::string Cluster;
};

struct PostgresConfig {
  std::string URL;
  int32_t MaxConns = 0;
  int32_t MinConns = 0;
};

struct AppConfig {
  int64_t BatchSize = 0;
  Duration BatchTimeout{0};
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
};

struct SubscriptionConfig {
  std::string Topic;
  std::string QueueGroup;
};

// parser.profile: kParserProfileSpec (the default) or kParserProfileIcao.
inline constexpr const char* kParserProfileSpec = "spec";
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
};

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

  // Success, or the plain message of the first failed check
  // ("nats.url is required", ...).
  core::Status Validate() const;
};

// Reads "configs/config.<APP_ENV>.toml" (APP_ENV default "dev") relative to
// the working directory, overlays the "ORVELT_" environment variables,
// applies the defaults and validates. The path is cleaned lexically before
// it is opened. Errors, each one chain:
// "error loading config file '%s': %w" (missing, unreadable or malformed
// file), "error unmarshaling config: %w" (a value that cannot be converted;
// the cause names the key), "config validation failed: %w". Logs nothing.
core::Result<Config> LoadConfig();

// The wiring's entry: exactly what LoadConfig returns.
core::Result<Config> ProvideConfig();

}  // namespace config

#endif  // INTERNAL_INFRA_CONFIG_CONFIG_H_
