/*
 * Builds the settings from a TOML file picked by environment name, with environment variables laid
 * over it. LoadConfig runs the steps in a fixed order: read, parse, overlay, decode, defaults,
 * validation. The overlay changes the parsed tree before decoding, so a variable's text passes
 * through the same decoders as a value from the file. Defaults come after decoding, to fill what
 * is still zero or empty, and before validation, which therefore sees the final values. The first
 * failing step ends the load with an error that names the stage.
 */
#include "internal/infra/config/config.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>
#include <vector>

#include "internal/core/field_table.h"
#include "internal/core/sys_io.h"
#include "internal/core/unique_fd.h"
#include "internal/infra/config/convert.h"

// POSIX leaves this declaration to the program. The array holds "NAME=value" strings and ends with
// a null pointer.
extern char** environ;

namespace config {
namespace {

// The closing underscore belongs to the prefix, so what remains starts with the name of a table.
constexpr std::string_view kEnvPrefix = "ORVELT_";

// A missing file gets a code of its own, so a caller can tell it from other I/O failures. The
// error number comes in as an argument because later calls may overwrite errno.
core::Error SystemError(std::string_view op, const std::string& path, int err) {
  return core::Errorf(err == ENOENT ? core::Code::kNotFound : core::Code::kIo,
                      "{} {}: {}", op, path, std::strerror(err));
}

core::Result<std::string> ReadFile(const std::string& path) {
  const core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SystemError("open", path, errno);
  std::string content;
  if (int err = core::ReadAll(fd.get(), content); err != 0) {
    return SystemError("read", path, err);
  }
  return content;
}

core::Result<toml::table> ParseToml(const std::string& content,
                                    const std::string& path) {
  // toml++ reports errors by throwing; both handlers turn that into a Result, so callers need no
  // try block. parse_error derives from std::exception, so its handler has to come first or the
  // line and column would be lost.
  try {
    return toml::parse(content, path);
  } catch (const toml::parse_error& e) {
    return core::Errorf(core::Code::kInvalidArgument,
                        "toml: line {}, column {}: {}", e.source().begin.line,
                        e.source().begin.column, e.description());
  } catch (const std::exception& e) {
    return core::Errorf(core::Code::kUnknown, "toml: {}", e.what());
  }
}

// Every "ORVELT_" variable becomes a text value at the key path made of its
// lower-cased name, "_" separating nested tables; the environment wins over
// the file at each path, whether the file holds a value or a table there.
void OverlayEnvironment(toml::table& root, const Environment& environment) {
  // Variables apply in list order, and a later one replaces what an earlier one put at the same
  // path.
  for (const auto& [name, value] : environment) {
    if (!std::string_view(name).starts_with(kEnvPrefix)) continue;
    std::string path = name.substr(kEnvPrefix.size());
    // A variable named by the prefix alone has no key to set.
    if (path.empty()) continue;
    for (char& c : path) {
      if (c == '_') {
        c = '.';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    // Splits at each dot and keeps empty parts, so `parts` has at least one element and back()
    // below is valid. The parts are views into `path`, which must not change from here on.
    for (;;) {
      size_t dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    toml::table* table = &root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      toml::node* node = table->get(parts[i]);
      // A value that stands where a table is needed gives way to an empty one. An existing table
      // is entered as it is, so its other keys from the file survive: ORVELT_NATS_URL changes only
      // url within nats.
      if (node == nullptr || !node->is_table()) {
        table->insert_or_assign(parts[i], toml::table{});
        // Looked up again, since the old pointer was null or referred to the value just replaced.
        node = table->get(parts[i]);
      }
      table = node->as_table();
    }
    // Stored as TOML text whatever it looks like; turning "8" into a number is left to the decoder
    // of the key.
    table->insert_or_assign(parts.back(), value);
  }
}

Environment ProcessEnvironment() {
  Environment out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    // Splits at the first "=", so a value may itself contain that sign. An entry without one
    // becomes a name with an empty value.
    out.emplace_back(text.substr(0, eq), eq == std::string_view::npos
                                             ? std::string_view()
                                             : text.substr(eq + 1));
  }
  return out;
}

std::string_view TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "text";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "nothing";
  }
}

core::Error CannotConvert(const toml::node& node, std::string_view to) {
  return core::Errorf(core::Code::kInvalidArgument, "cannot convert {} to {}",
                      TypeName(node), to);
}

// Scalars are accepted in place of text, so an unquoted 42 reads as "42" and true reads as "1".
// Dates, times, arrays and tables are refused.
core::Result<std::string> DecodeText(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return std::to_string(i->get());
  if (const auto* f = node.as_floating_point()) return FormatFloat(f->get());
  if (const auto* b = node.as_boolean()) {
    return std::string(b->get() ? "1" : "0");
  }
  return CannotConvert(node, "text");
}

// Truncates toward zero; fails outside [-2^(bits-1), 2^(bits-1)) and for
// NaN.
core::Result<int64_t> TruncateFloat(double value, int bits) {
  // A power of two is exact as a double, so the comparison below has no rounding at the edge.
  const double limit = std::ldexp(1.0, bits - 1);
  double whole = std::trunc(value);
  // The range test is negated so that NaN, which fails every comparison, is refused too. It must
  // come before the cast, which is undefined for values that do not fit. Truncation comes first,
  // so 2147483647.9 still fits 32 bits.
  if (!(whole >= -limit && whole < limit)) {
    return core::Errorf(core::Code::kInvalidArgument,
                        "{} is out of range for {} bits", FormatFloat(value),
                        bits);
  }
  return static_cast<int64_t>(whole);
}

core::Result<int64_t> DecodeInteger(const toml::node& node, int bits) {
  if (const auto* i = node.as_integer()) {
    int64_t v = i->get();
    // Every int64_t fits 64 bits, and a shift by 63 would give no positive limit, so that width
    // skips the test. For 32 bits the limit is 2147483648, itself refused while its negative is
    // accepted.
    if (bits < 64) {
      const int64_t limit = int64_t{1} << (bits - 1);
      if (v < -limit || v >= limit) {
        return core::Errorf(core::Code::kInvalidArgument,
                            "{} is out of range for {} bits", v, bits);
      }
    }
    return v;
  }
  if (const auto* f = node.as_floating_point()) {
    return TruncateFloat(f->get(), bits);
  }
  if (const auto* b = node.as_boolean()) return int64_t{b->get() ? 1 : 0};
  // Values from the environment arrive here, since the overlay stores them as text.
  if (const auto* s = node.as_string()) return ParseInteger(s->get(), bits);
  return CannotConvert(node, "integer");
}

core::Result<Duration> DecodeDuration(const toml::node& node) {
  if (const auto* s = node.as_string()) return ParseDuration(s->get());
  // A bare number is a raw count of Duration's ticks; a float is first truncated toward zero, so
  // 1.9 counts as 1.
  if (const auto* i = node.as_integer()) return Duration{i->get()};
  if (const auto* f = node.as_floating_point()) {
    auto nanos = TruncateFloat(f->get(), 64);
    if (!nanos) return nanos.error();
    return Duration{*nanos};
  }
  return CannotConvert(node, "duration");
}

using Field = core::Field<toml::node>;

// Binds a decoder of one value to the member `out`; a failure names the
// member's path.
template <typename T, typename Decoder>
Field Bind(std::string_view name, T* out, Decoder decode) {
  // The closure keeps the bare pointer `out`, so the field must not be used after the object it
  // points into is gone. The member is written only after a successful decode and keeps its
  // earlier value on failure.
  return {name,
          [out, decode](const toml::node& node,
                        const std::string& path) -> core::Status {
            auto v = decode(node);
            if (!v) return std::move(v).error().Wrap(path);
            *out = static_cast<T>(std::move(*v));
            return core::Ok();
          }};
}

Field TextField(std::string_view name, std::string* out) {
  return Bind(name, out, DecodeText);
}

template <typename Int>
Field IntegerField(std::string_view name, Int* out) {
  // The width of the member sets the signed range, so a four-byte member refuses 3000000000
  // instead of letting the cast in Bind cut it down.
  return Bind(name, out, [](const toml::node& node) {
    return DecodeInteger(node, 8 * sizeof(Int));
  });
}

Field DurationField(std::string_view name, Duration* out) {
  return Bind(name, out, DecodeDuration);
}

// Numbers are refused here, unlike in the other direction, where integer and text keys accept a
// boolean.
core::Result<bool> DecodeBool(const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  if (const auto* s = node.as_string()) return ParseBool(s->get());
  return CannotConvert(node, "boolean");
}

Field BoolField(std::string_view name, bool* out) {
  return Bind(name, out, DecodeBool);
}

// A table of the file whose keys go to `keys`.
Field SectionField(std::string_view name, core::FieldTable<toml::node> keys) {
  // The closure owns its key table, so a section can be built from a temporary list. A plain value
  // in place of the table is an error: ORVELT_HTTP=x fails as text that cannot become a table.
  return {name,
          [keys = std::move(keys)](const toml::node& node,
                                   const std::string& path) -> core::Status {
            const toml::table* table = node.as_table();
            if (table == nullptr)
              return CannotConvert(node, "table").Wrap(path);
            return core::DecodeByField(*table, keys, path,
                                       core::CaseFold::kAscii);
          }};
}

// The keys of the file: each table and key takes the one of exactly its
// name, else the first whose name differs only in ASCII letter case.
core::FieldTable<toml::node> Layout(Config& c) {
  // Each field points into `c`, so the result is usable only while `c` stays alive and in place. A
  // new setting needs an entry here as well as a member in Config, or nothing connects its key to
  // the member.
  return {
      SectionField("nats", {TextField("url", &c.NATS.URL),
                            TextField("stream", &c.NATS.Stream),
                            TextField("consumer", &c.NATS.Consumer),
                            TextField("client", &c.NATS.Client),
                            TextField("cluster", &c.NATS.Cluster),
                            TextField("tls_ca", &c.NATS.TLSCA),
                            TextField("tls_cert", &c.NATS.TLSCert),
                            TextField("tls_key", &c.NATS.TLSKey),
                            TextField("tls_server_name", &c.NATS.TLSServerName),
                            TextField("credentials", &c.NATS.Credentials),
                            TextField("nkey_seed", &c.NATS.NKeySeed),
                            TextField("token_file", &c.NATS.TokenFile)}),
      SectionField("postgres",
                   {TextField("url", &c.Postgres.URL),
                    IntegerField("max_conns", &c.Postgres.MaxConns),
                    IntegerField("min_conns", &c.Postgres.MinConns)}),
      SectionField("app", {IntegerField("batch_size", &c.App.BatchSize),
                           DurationField("batch_timeout", &c.App.BatchTimeout),
                           TextField("mode", &c.App.Mode)}),
      SectionField("log", {TextField("level", &c.Log.Level),
                           TextField("format", &c.Log.Format)}),
      SectionField(
          "publisher",
          {TextField("topic", &c.Publisher.Topic),
           TextField("dead_letter_topic", &c.Publisher.DeadLetterTopic),
           TextField("flight_topic", &c.Publisher.FlightTopic)}),
      SectionField("subscription",
                   {TextField("topic", &c.Subscription.Topic),
                    TextField("queue_group", &c.Subscription.QueueGroup)}),
      SectionField("timeouts",
                   {DurationField("server", &c.Timeouts.Server),
                    DurationField("reconnect_wait", &c.Timeouts.ReconnectWait),
                    DurationField("close", &c.Timeouts.Close),
                    DurationField("ack_wait", &c.Timeouts.AckWait)}),
      SectionField("parser", {TextField("profile", &c.Parser.Profile)}),
      SectionField("http", {TextField("listen", &c.HTTP.Listen),
                            TextField("token_file", &c.HTTP.TokenFile),
                            TextField("tls_cert", &c.HTTP.TLSCert),
                            TextField("tls_key", &c.HTTP.TLSKey),
                            BoolField("insecure", &c.HTTP.Insecure)}),
      SectionField("flights", {BoolField("enabled", &c.Flights.Enabled)}),
  };
}

core::Status Decode(const toml::table& root, Config& cfg) {
  // The layout lives only for this call, so its pointers into `cfg` cannot outlast it.
  return core::DecodeByField(root, Layout(cfg), "", core::CaseFold::kAscii);
}

void ApplyDefaults(Config& c) {
  // Zero and empty text count as not set, so an explicit batch_size of 0 also becomes 50.
  if (c.App.BatchSize == 0) c.App.BatchSize = 50;
  if (c.App.BatchTimeout == Duration{0}) {
    c.App.BatchTimeout = std::chrono::seconds(2);
  }
  if (c.Postgres.MaxConns == 0) c.Postgres.MaxConns = 10;
  if (c.Postgres.MinConns == 0) c.Postgres.MinConns = 2;
  if (c.Log.Level.empty()) c.Log.Level = "info";
  if (c.Log.Format.empty()) c.Log.Format = "json";
  if (c.NATS.Stream.empty()) c.NATS.Stream = "TELEGRAM";
  if (c.NATS.Consumer.empty()) c.NATS.Consumer = "telegram-consumer";
  if (c.Parser.Profile.empty()) c.Parser.Profile = kParserProfileStrict;
  if (c.App.Mode.empty()) c.App.Mode = kAppModeSequential;
}

}  // namespace

core::Result<Config> LoadConfig(std::string_view dir, std::string_view app_env,
                                const Environment& environment) {
  // An empty name means dev; "prod" would give configs/config.prod.toml.
  const std::string path =
      fmt::format("configs/config.{}.toml", app_env.empty() ? "dev" : app_env);
  // Shared by the read and parse failures. It names the path without `dir`, while a read error
  // inside it carries the cleaned path that was opened.
  auto load_error = [&](core::Error cause) {
    return std::move(cause).Wrap(
        fmt::format("error loading config file '{}'", path));
  };

  // Cleaned lexically: repeated separators and "." elements go, ".." takes
  // the element before it away.
  const std::string cleaned =
      (std::filesystem::path(dir) / path).lexically_normal().string();
  auto content = ReadFile(cleaned);
  if (!content) return load_error(std::move(content).error());
  auto tree = ParseToml(*content, cleaned);
  if (!tree) return load_error(std::move(tree).error());

  OverlayEnvironment(*tree, environment);

  Config cfg;
  // On failure `cfg` may be partly filled; it is dropped and only the error leaves.
  if (auto st = Decode(*tree, cfg); !st) {
    return std::move(st).error().Wrap("error unmarshaling config");
  }
  ApplyDefaults(cfg);
  if (auto st = cfg.Validate(); !st) {
    return std::move(st).error().Wrap("config validation failed");
  }
  return cfg;
}

core::Result<Config> ProvideConfig() {
  const char* app_env = std::getenv("APP_ENV");
  // A string_view must not be built from a null pointer, so an unset APP_ENV becomes an empty text
  // and selects dev just as an empty one does.
  return LoadConfig("", app_env != nullptr ? app_env : "",
                    ProcessEnvironment());
}

}  // namespace config
