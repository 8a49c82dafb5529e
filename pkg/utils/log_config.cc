#include "pkg/utils/log_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/sys_io.h"

namespace utils {
namespace {

using core::Code;
using core::Error;
using core::Errorf;
using core::Result;
using core::Status;

// A decoded JSON value. Object members keep their order and their
// duplicates, so that a later member overrides an earlier one exactly as it
// stands in the file, whatever the case of the two names.
struct Member;
struct Node {
  enum class Type {
    kNull,
    kBool,
    kInteger,
    kUnsigned,
    kFloat,
    kString,
    kArray,
    kObject
  };
  Type type = Type::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  std::string text;  // a string, or the spelling of a float
  std::vector<Node> items;
  // A vector may hold a type that is still incomplete where it is declared;
  // a pair may not, hence the named member type below.
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Node value;
};

std::string_view TypeName(Node::Type type) {
  switch (type) {
    case Node::Type::kNull:
      return "null";
    case Node::Type::kBool:
      return "bool";
    case Node::Type::kInteger:
    case Node::Type::kUnsigned:
    case Node::Type::kFloat:
      return "number";
    case Node::Type::kString:
      return "string";
    case Node::Type::kArray:
      return "array";
    case Node::Type::kObject:
      return "object";
  }
  return "value";
}

// Builds a Node tree from parser events.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Add(Node{}); }
  bool boolean(bool value) override {
    Node n;
    n.type = Node::Type::kBool;
    n.boolean = value;
    return Add(std::move(n));
  }
  bool number_integer(number_integer_t value) override {
    Node n;
    n.type = Node::Type::kInteger;
    n.integer = value;
    return Add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Node n;
    n.type = Node::Type::kUnsigned;
    n.unsigned_integer = value;
    return Add(std::move(n));
  }
  bool number_float(number_float_t, const string_t& spelling) override {
    Node n;
    n.type = Node::Type::kFloat;
    n.text = spelling;
    return Add(std::move(n));
  }
  bool string(string_t& value) override {
    Node n;
    n.type = Node::Type::kString;
    n.text = std::move(value);
    return Add(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Node n;
    n.type = Node::Type::kObject;
    return Open(std::move(n));
  }
  bool key(string_t& value) override {
    pending_key_ = std::move(value);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    Node n;
    n.type = Node::Type::kArray;
    return Open(std::move(n));
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    // The library puts its own tag in front of every message.
    if (auto pos = error_.find("] ");
        !error_.empty() && error_[0] == '[' && pos != std::string::npos) {
      error_.erase(0, pos + 2);
    }
    return false;
  }

  const std::string& error() const { return error_; }
  bool done() const { return done_; }
  Node& root() { return root_; }

 private:
  // Places a finished value into its parent, or makes it the root.
  bool Add(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return true;
    }
    Node& parent = *stack_.back();
    if (parent.type == Node::Type::kObject) {
      parent.members.push_back(Member{std::move(pending_key_), std::move(n)});
    } else {
      parent.items.push_back(std::move(n));
    }
    return true;
  }
  bool Open(Node n) {
    // Deeper documents are no configuration; refusing them keeps the
    // recursive clean-up of the tree shallow.
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting too deep";
      return false;
    }
    auto owned = std::make_unique<Node>(std::move(n));
    keys_.push_back(std::move(pending_key_));
    stack_.push_back(std::move(owned));
    return true;
  }
  bool Close() {
    std::unique_ptr<Node> n = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    return Add(std::move(*n));
  }

  static constexpr std::size_t kMaxDepth = 512;

  std::vector<std::unique_ptr<Node>> stack_;
  std::vector<std::string> keys_;
  std::string pending_key_;
  Node root_;
  bool done_ = false;
  std::string error_;
};

// Reads one UTF-8 code point at text[i] (a lone byte when invalid) and
// folds it for a case-insensitive comparison with an ASCII field name.
// Besides the ASCII letters, two code points fold onto ASCII ones: U+017F
// (long s) onto 's' and U+212A (Kelvin sign) onto 'k'.
uint32_t FoldNext(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return static_cast<uint32_t>(std::tolower(b0));
  }
  if (i + 1 < text.size() && b0 == 0xC5 &&
      static_cast<unsigned char>(text[i + 1]) == 0xBF) {
    i += 2;
    return 's';
  }
  if (i + 2 < text.size() && b0 == 0xE2 &&
      static_cast<unsigned char>(text[i + 1]) == 0x84 &&
      static_cast<unsigned char>(text[i + 2]) == 0xAA) {
    i += 3;
    return 'k';
  }
  ++i;
  return 0x100 + b0;  // never equal to an ASCII letter
}

bool EqualFold(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < field.size()) {
    if (FoldNext(key, i) != FoldNext(field, j)) return false;
  }
  return i == key.size() && j == field.size();
}

// One named member of a decoded record and how to store its value.
struct Field {
  std::string_view name;
  std::function<Status(const Node&, const std::string& path)> decode;
};

Error TypeError(const Node& n, const std::string& path, std::string_view want) {
  return Errorf(Code::kInvalidArgument, "cannot decode {} into {} of type {}",
                TypeName(n.type), path, want);
}

// Decodes the members of object `n` into `fields`. Each member goes to the
// field of exactly its name, else to one whose name differs only in case.
Status DecodeObject(const Node& n, const std::string& path,
                    const std::vector<Field>& fields) {
  if (n.type == Node::Type::kNull) return core::Ok();
  if (n.type != Node::Type::kObject) return TypeError(n, path, "object");
  for (const auto& [key, value] : n.members) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (EqualFold(key, f.name)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    const std::string member_path = path.empty()
                                        ? std::string(match->name)
                                        : path + "." + std::string(match->name);
    if (Status s = match->decode(value, member_path); !s) return s;
  }
  return core::Ok();
}

Field StringField(std::string_view name, std::string* out) {
  return {name, [out](const Node& n, const std::string& path) -> Status {
            if (n.type == Node::Type::kNull) return core::Ok();
            if (n.type != Node::Type::kString) {
              return TypeError(n, path, "string");
            }
            *out = n.text;
            return core::Ok();
          }};
}

Field OptionalStringField(std::string_view name,
                          std::optional<std::string>* out) {
  return {name, [out](const Node& n, const std::string& path) -> Status {
            if (n.type == Node::Type::kNull) return core::Ok();
            if (n.type != Node::Type::kString) {
              return TypeError(n, path, "string");
            }
            *out = n.text;
            return core::Ok();
          }};
}

Field BoolField(std::string_view name, bool* out) {
  return {name, [out](const Node& n, const std::string& path) -> Status {
            if (n.type == Node::Type::kNull) return core::Ok();
            if (n.type != Node::Type::kBool) return TypeError(n, path, "bool");
            *out = n.boolean;
            return core::Ok();
          }};
}

Field IntField(std::string_view name, int64_t* out) {
  return {name, [out](const Node& n, const std::string& path) -> Status {
            switch (n.type) {
              case Node::Type::kNull:
                return core::Ok();
              case Node::Type::kInteger:
                *out = n.integer;
                return core::Ok();
              case Node::Type::kUnsigned:
                if (n.unsigned_integer > static_cast<uint64_t>(INT64_MAX)) {
                  return Errorf(Code::kInvalidArgument,
                                "number {} out of range for {}",
                                n.unsigned_integer, path);
                }
                *out = static_cast<int64_t>(n.unsigned_integer);
                return core::Ok();
              case Node::Type::kFloat:
                return Errorf(Code::kInvalidArgument,
                              "cannot decode number {} into {} of type "
                              "integer",
                              n.text, path);
              default:
                return TypeError(n, path, "integer");
            }
          }};
}

// A member that has no effect but must still have the right type.
Field IgnoredField(std::string_view name, Node::Type type,
                   std::string_view want) {
  return {name, [type, want](const Node& n, const std::string& path) -> Status {
            if (n.type == Node::Type::kNull || n.type == type) {
              return core::Ok();
            }
            return TypeError(n, path, want);
          }};
}

Field IgnoredStringListField(std::string_view name) {
  return {name, [](const Node& n, const std::string& path) -> Status {
            if (n.type == Node::Type::kNull) return core::Ok();
            if (n.type != Node::Type::kArray) {
              return TypeError(n, path, "list of strings");
            }
            for (const Node& item : n.items) {
              if (item.type != Node::Type::kNull &&
                  item.type != Node::Type::kString) {
                return TypeError(item, path + "[]", "string");
              }
            }
            return core::Ok();
          }};
}

Field IgnoredSamplingField(std::string_view name) {
  return {name, [](const Node& n, const std::string& path) -> Status {
            int64_t ignored = 0;
            return DecodeObject(n, path,
                                {IntField("initial", &ignored),
                                 IntField("thereafter", &ignored)});
          }};
}

Field LevelField(std::string_view name, std::optional<Level>* out) {
  return {name, [out](const Node& n, const std::string& path) -> Status {
            if (n.type == Node::Type::kNull) return core::Ok();
            if (n.type != Node::Type::kString) {
              return TypeError(n, path, "level name");
            }
            std::optional<Level> level = ParseLevel(n.text);
            if (!level) {
              const std::string quoted = nlohmann::json(n.text).dump(
                  -1, ' ', false, nlohmann::json::error_handler_t::replace);
              return Errorf(Code::kInvalidArgument, "unrecognized level: {}",
                            quoted);
            }
            *out = level;
            return core::Ok();
          }};
}

TimeEncoder TimeEncoderOfName(std::string_view name) {
  TimeEncoder e;
  if (name == "rfc3339nano" || name == "RFC3339Nano") {
    e.kind = TimeEncoder::Kind::kRfc3339Nano;
  } else if (name == "rfc3339" || name == "RFC3339") {
    e.kind = TimeEncoder::Kind::kRfc3339;
  } else if (name == "iso8601" || name == "ISO8601") {
    e.kind = TimeEncoder::Kind::kIso8601;
  } else if (name == "millis") {
    e.kind = TimeEncoder::Kind::kMillis;
  } else if (name == "nanos") {
    e.kind = TimeEncoder::Kind::kNanos;
  } else {
    e.kind = TimeEncoder::Kind::kSeconds;
  }
  return e;
}

Field TimeEncoderField(std::string_view name, std::optional<TimeEncoder>* out) {
  return {name, [out](const Node& n, const std::string& path) -> Status {
            if (n.type == Node::Type::kNull) return core::Ok();
            if (n.type == Node::Type::kString) {
              *out = TimeEncoderOfName(n.text);
              return core::Ok();
            }
            if (n.type == Node::Type::kObject) {
              TimeEncoder e;
              e.kind = TimeEncoder::Kind::kLayout;
              if (Status s =
                      DecodeObject(n, path, {StringField("layout", &e.layout)});
                  !s) {
                return s;
              }
              *out = std::move(e);
              return core::Ok();
            }
            return TypeError(n, path, "time encoder name or object");
          }};
}

Status DecodeEncoderConfig(const Node& n, const std::string& path,
                           EncoderConfig& c) {
  return DecodeObject(
      n, path,
      {
          StringField("messageKey", &c.message_key),
          StringField("levelKey", &c.level_key),
          StringField("timeKey", &c.time_key),
          StringField("nameKey", &c.name_key),
          StringField("callerKey", &c.caller_key),
          StringField("functionKey", &c.function_key),
          StringField("stacktraceKey", &c.stacktrace_key),
          BoolField("skipLineEnding", &c.skip_line_ending),
          StringField("lineEnding", &c.line_ending),
          OptionalStringField("levelEncoder", &c.level_encoder),
          TimeEncoderField("timeEncoder", &c.time_encoder),
          OptionalStringField("durationEncoder", &c.duration_encoder),
          OptionalStringField("callerEncoder", &c.caller_encoder),
          OptionalStringField("nameEncoder", &c.name_encoder),
          StringField("consoleSeparator", &c.console_separator),
      });
}

Status DecodeLoggerSettings(const Node& n, const std::string& path,
                            LoggerSettings& s) {
  return DecodeObject(
      n, path,
      {
          LevelField("level", &s.level),
          IgnoredField("development", Node::Type::kBool, "bool"),
          IgnoredField("disableCaller", Node::Type::kBool, "bool"),
          IgnoredField("disableStacktrace", Node::Type::kBool, "bool"),
          IgnoredSamplingField("sampling"),
          IgnoredField("encoding", Node::Type::kString, "string"),
          {"encoderConfig",
           [&s](const Node& v, const std::string& p) {
             return DecodeEncoderConfig(v, p, s.encoder_config);
           }},
          IgnoredStringListField("outputPaths"),
          IgnoredStringListField("errorOutputPaths"),
          IgnoredField("initialFields", Node::Type::kObject, "object"),
      });
}

Status DecodeRollingFileConfig(const Node& n, const std::string& path,
                               RollingFileConfig& r) {
  return DecodeObject(n, path,
                      {
                          StringField("filename", &r.Filename),
                          IntField("maxSize", &r.MaxSize),
                          IntField("maxBackups", &r.MaxBackups),
                          IntField("maxAge", &r.MaxAge),
                          BoolField("compress", &r.Compress),
                      });
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  struct Entry {
    std::string_view lower, upper;
    Level level;
  };
  static constexpr Entry kLevels[] = {
      {"debug", "DEBUG", Level::kDebug},
      {"info", "INFO", Level::kInfo},
      {"", "", Level::kInfo},
      {"warn", "WARN", Level::kWarn},
      {"error", "ERROR", Level::kError},
      {"dpanic", "DPANIC", Level::kDPanic},
      {"panic", "PANIC", Level::kPanic},
      {"fatal", "FATAL", Level::kFatal},
  };
  for (const Entry& e : kLevels) {
    if (name == e.lower || name == e.upper) return e.level;
  }
  return std::nullopt;
}

Result<LoggerConfig> DecodeLoggerConfig(std::string_view text) {
  TreeBuilder builder;
  bool ok = false;
  try {
    // strict=false: only the first JSON value is read.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  } catch (const std::exception& e) {
    return Error(Code::kInvalidArgument, e.what());
  }
  if (!ok || !builder.done()) {
    return Error(Code::kInvalidArgument,
                 builder.error().empty() ? "invalid JSON" : builder.error());
  }
  const Node& root = builder.root();
  if (root.type != Node::Type::kObject && root.type != Node::Type::kNull) {
    return Errorf(Code::kInvalidArgument,
                  "cannot decode {} into the logger configuration",
                  TypeName(root.type));
  }
  LoggerConfig config;
  Status s = DecodeObject(
      root, "",
      {
          {"loggerSettings",
           [&config](const Node& v, const std::string& p) {
             return DecodeLoggerSettings(v, p, config.logger_settings);
           }},
          {"rollingFileSettings",
           [&config](const Node& v, const std::string& p) {
             return DecodeRollingFileConfig(v, p, config.rolling_file_settings);
           }},
      });
  if (!s) return s.error();
  return config;
}

Result<LoggerConfig> loadConfig(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const std::string msg = core::ErrnoText(err);
    return Errorf(err == ENOENT ? Code::kNotFound : Code::kIo, "open {}: {}", p,
                  msg)
        .Wrap("error opening file");
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      const std::string msg = core::ErrnoText(err);
      return Errorf(Code::kIo, "read {}: {}", p, msg)
          .Wrap("error decoding config");
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Result<LoggerConfig> config = DecodeLoggerConfig(text);
  if (!config) return std::move(config).error().Wrap("error decoding config");
  return config;
}

}  // namespace utils
