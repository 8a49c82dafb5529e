/*
 * Turns the JSON text of the log configuration into a LoggerConfig in two passes: TreeBuilder
 * collects the parser's events into a tree, then tables of fields walk that tree and store each
 * value through a pointer into the config. loadConfig reads the file and hands its text to
 * DecodeLoggerConfig, which parses it, indexes the spellings of floating-point numbers and starts
 * the nested DecodeObject calls. The spellings are keyed by node address, so the builder must stay
 * alive and its tree unchanged until decoding ends.
 */
#include "pkg/utils/log_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/field_table.h"
#include "internal/core/sys_io.h"
#include "internal/core/unique_fd.h"

namespace utils {
namespace {

using core::Code;
using core::Error;
using core::Errorf;
using core::Result;
using core::Status;
using nlohmann::ordered_json;
using Type = ordered_json::value_t;

// The name used in error messages. The three number types share one word because the difference
// between them is the library's, not JSON's; the default covers types that JSON text does not
// produce, such as binary. The results are literals, so the returned view stays valid.
std::string_view TypeName(const ordered_json& n) {
  switch (n.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "bool";
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      return "number";
    case Type::string:
      return "string";
    case Type::array:
      return "array";
    case Type::object:
      return "object";
    default:
      return "value";
  }
}

// The spelling of each floating-point number of a document as it stands in
// the file, for messages that quote it.
using Spellings = std::unordered_map<const ordered_json*, std::string>;

// Builds an ordered_json document from parser events. Unlike the library's
// own builder it keeps every member of an object, duplicates included, in
// file order, so that decoding member by member lets a later member
// override an earlier one exactly as they stand in the file, whatever the
// case of the two names. It also refuses documents nested deeper than any
// configuration is.
class TreeBuilder : public nlohmann::json_sax<ordered_json> {
 public:
  bool null() override { return Add(nullptr); }
  bool boolean(bool value) override { return Add(value); }
  bool number_integer(number_integer_t value) override { return Add(value); }
  bool number_unsigned(number_unsigned_t value) override { return Add(value); }
  bool number_float(number_float_t value, const string_t& spelling) override {
    // The library also reports integers too large for 64 bits here: 18446744073709551616 arrives
    // as a floating-point value, and only this text still has its exact digits.
    spellings_.push_back(spelling);
    return Add(value);
  }
  bool string(string_t& value) override { return Add(std::move(value)); }
  // JSON text has no binary values; returning false would stop the parse.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    return Open(ordered_json::object());
  }
  bool key(string_t& value) override {
    // Appended to the member list itself: the map's own insertion would
    // fold a repeated name into the first member of that name.
    auto& members = static_cast<ordered_json::object_t::Container&>(
        stack_.back()->get_ref<ordered_json::object_t&>());
    // The null holds the place until the value's event arrives. The address is taken after the
    // append, since growing the list can move its members, and is taken anew for each key.
    members.emplace_back(std::move(value), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(ordered_json::array()); }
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
  const ordered_json& root() const { return root_; }

  // The spellings of the floating-point numbers of the finished document.
  Spellings FloatSpellings() const {
    // Call this only after the parse has succeeded: while the tree is being built, a growing
    // container can move its items and change the addresses used as keys here. The map holds
    // pointers into root_, so it must not be used after the builder is gone.
    Spellings out;
    std::size_t next = 0;
    IndexFloats(root_, next, out);
    return out;
  }

 private:
  // Places a value into the open container, or makes it the root. The
  // place stays put while the value is open: its container grows only once
  // the value is finished.
  ordered_json* Place(ordered_json value) {
    // No open container means this is the top-level value.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    ordered_json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<ordered_json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    // A nested object overwrites member_ with its own keys, but by then the outer slot is already
    // filled, and the next outer key sets member_ again before it is used.
    return member_;
  }
  bool Add(ordered_json value) {
    Place(std::move(value));
    return true;
  }
  bool Open(ordered_json container) {
    // 512 containers may be open at once; the 513th is refused, which ends the parse with this
    // message. The limit also bounds the recursion of IndexFloats.
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting too deep";
      return false;
    }
    // Place comes first because the stack needs the address of the container where it now lives in
    // the tree, not that of the argument. Later events then fill it in place.
    stack_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    // The parser reports an end only for a container it has started, so the stack is not empty
    // here.
    stack_.pop_back();
    return true;
  }

  // Walks the document in file order, the order in which the parser
  // reported its floating-point numbers.
  void IndexFloats(const ordered_json& n, std::size_t& next,
                   Spellings& out) const {
    if (n.is_number_float()) {
      // Spellings are matched to nodes by order alone. In {"a": 1.5, "b": [2, 3.25]} the list
      // holds "1.5" and "3.25"; the walk gives the first to a, passes over the integer 2 and gives
      // the second to the last item. A walk in another order would pair numbers with the wrong
      // text.
      if (next < spellings_.size()) out.emplace(&n, spellings_[next++]);
    } else if (n.is_object()) {
      for (const auto& member : n.get_ref<const ordered_json::object_t&>()) {
        IndexFloats(member.second, next, out);
      }
    } else if (n.is_array()) {
      for (const ordered_json& item : n) IndexFloats(item, next, out);
    }
  }

  static constexpr std::size_t kMaxDepth = 512;

  // The open containers, outermost first, as pointers into root_.
  std::vector<ordered_json*> stack_;
  // The slot for the value of the latest key; read only while the innermost open container is an
  // object.
  ordered_json* member_ = nullptr;
  ordered_json root_;
  // The texts of the floating-point numbers in the order they were parsed, one for each
  // number_float event.
  std::vector<std::string> spellings_;
  std::string error_;
};

// One named member of a decoded record and how to store its value.
using Field = core::Field<ordered_json>;
using Fields = core::FieldTable<ordered_json>;

// Builds the common message for a wrong type: a string where want is "bool" gives "cannot decode
// string into", the path, then "of type bool".
Error TypeError(const ordered_json& n, const std::string& path,
                std::string_view want) {
  return Errorf(Code::kInvalidArgument, "cannot decode {} into {} of type {}",
                TypeName(n), path, want);
}

// Decodes the members of object `n` into `fields`. Each member goes to the
// field of exactly its name, else to one whose name differs only in case.
Status DecodeObject(const ordered_json& n, const std::string& path,
                    const Fields& fields) {
  // Null counts as an absent object: no field is touched, so values that are already set stay.
  if (n.is_null()) return core::Ok();
  if (!n.is_object()) return TypeError(n, path, "object");
  return core::DecodeByMember(n.get_ref<const ordered_json::object_t&>(),
                              fields, path, core::CaseFold::kUnicode);
}

// Makes a field that writes through `out`, which must outlive the field. A null returns before the
// store, so it does not clear a value set by an earlier member of the same name.
Field StringField(std::string_view name, std::string* out) {
  return {name,
          [out](const ordered_json& n, const std::string& path) -> Status {
            if (n.is_null()) return core::Ok();
            if (!n.is_string()) return TypeError(n, path, "string");
            *out = n.get_ref<const std::string&>();
            return core::Ok();
          }};
}

// Differs from StringField in that the target stays std::nullopt when the member is absent or
// null, so a reader can tell that from a string that was given. The text is stored as it stands,
// without a check that it names a known encoder.
Field OptionalStringField(std::string_view name,
                          std::optional<std::string>* out) {
  return {name,
          [out](const ordered_json& n, const std::string& path) -> Status {
            if (n.is_null()) return core::Ok();
            if (!n.is_string()) return TypeError(n, path, "string");
            *out = n.get_ref<const std::string&>();
            return core::Ok();
          }};
}

// Only true and false are accepted; a number such as 1 or the string "true" is a type error.
Field BoolField(std::string_view name, bool* out) {
  return {name,
          [out](const ordered_json& n, const std::string& path) -> Status {
            if (n.is_null()) return core::Ok();
            if (!n.is_boolean()) return TypeError(n, path, "bool");
            *out = n.get<bool>();
            return core::Ok();
          }};
}

// Accepts whole numbers that fit int64_t. The field keeps a reference to `spellings`, so the map
// must live until decoding ends; DecodeLoggerConfig holds it in a local for that time.
Field IntField(std::string_view name, int64_t* out,
               const Spellings& spellings) {
  return {name,
          [out, &spellings](const ordered_json& n,
                            const std::string& path) -> Status {
            switch (n.type()) {
              case Type::null:
                return core::Ok();
              // The parser uses this type for negative numbers and number_unsigned for the others,
              // so both cases are needed. A negative value is stored unchanged.
              case Type::number_integer:
                *out = n.get<int64_t>();
                return core::Ok();
              case Type::number_unsigned: {
                const auto value = n.get<uint64_t>();
                // Checked before the cast: 9223372036854775807 passes, while 9223372036854775808
                // is reported as out of range.
                if (value > static_cast<uint64_t>(
                                std::numeric_limits<int64_t>::max())) {
                  return Errorf(Code::kInvalidArgument,
                                "number {} out of range for {}", value, path);
                }
                *out = static_cast<int64_t>(value);
                return core::Ok();
              }
              case Type::number_float: {
                // A number with a fraction or an exponent is refused even when its value is whole,
                // such as 1e2. The message quotes it as written in the file, where dump would
                // print 100.0.
                auto spelling = spellings.find(&n);
                return Errorf(
                    Code::kInvalidArgument,
                    "cannot decode number {} into {} of type "
                    "integer",
                    spelling != spellings.end() ? spelling->second : n.dump(),
                    path);
              }
              default:
                return TypeError(n, path, "integer");
            }
          }};
}

// A member that has no effect but must still have the right type.
Field IgnoredField(std::string_view name, Type type, std::string_view want) {
  return {
      name,
      [type, want](const ordered_json& n, const std::string& path) -> Status {
        // Compares the exact library type, which suits bool, string and object. It would not do
        // for numbers, which are spread over three types.
        if (n.is_null() || n.type() == type) return core::Ok();
        return TypeError(n, path, want);
      }};
}

Field IgnoredStringListField(std::string_view name) {
  return {name, [](const ordered_json& n, const std::string& path) -> Status {
            if (n.is_null()) return core::Ok();
            if (!n.is_array()) return TypeError(n, path, "list of strings");
            for (const ordered_json& item : n) {
              // Null items pass, as null members do elsewhere. The first item of another type
              // fails the whole member, and its path ends in "[]" without an index.
              if (!item.is_null() && !item.is_string()) {
                return TypeError(item, path + "[]", "string");
              }
            }
            return core::Ok();
          }};
}

Field IgnoredSamplingField(std::string_view name, const Spellings& spellings) {
  return {
      name,
      [&spellings](const ordered_json& n, const std::string& path) -> Status {
        // Both fields write to this one local, which lives until DecodeObject returns. The values
        // are dropped, but "initial": 1.5 or "thereafter": "x" still fails the decoding.
        int64_t ignored = 0;
        return DecodeObject(n, path,
                            {IntField("initial", &ignored, spellings),
                             IntField("thereafter", &ignored, spellings)});
      }};
}

// Unlike the encoder names, a level is checked while decoding, so a misspelt one fails the whole
// configuration instead of falling back to a default.
Field LevelField(std::string_view name, std::optional<Level>* out) {
  return {
      name, [out](const ordered_json& n, const std::string& path) -> Status {
        if (n.is_null()) return core::Ok();
        if (!n.is_string()) return TypeError(n, path, "level name");
        const auto& text = n.get_ref<const std::string&>();
        std::optional<Level> level = ParseLevel(text);
        if (!level) {
          // Written out as JSON, the name appears in quotes with control characters escaped, which
          // keeps the message on one line. The replace handler stops dump from throwing on bytes
          // that are not valid UTF-8.
          const std::string quoted =
              n.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
          return Errorf(Code::kInvalidArgument, "unrecognized level: {}",
                        quoted);
        }
        *out = level;
        return core::Ok();
      }};
}

// Matches exactly the spellings listed. Any other name, including a different capitalization such
// as "Millis", gives seconds rather than an error.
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

// Takes either a name or an object with a "layout" member. The target stays std::nullopt if the
// member is absent or null.
Field TimeEncoderField(std::string_view name, std::optional<TimeEncoder>* out) {
  return {name,
          [out](const ordered_json& n, const std::string& path) -> Status {
            if (n.is_null()) return core::Ok();
            if (n.is_string()) {
              *out = TimeEncoderOfName(n.get_ref<const std::string&>());
              return core::Ok();
            }
            if (n.is_object()) {
              // Decoding goes into a fresh value, so a failure leaves the target as it was and a
              // later object replaces an earlier one whole. An object without "layout" is accepted
              // and has an empty layout.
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

// Writes into the caller's config instead of returning a new one, so if "encoderConfig" appears
// twice, the second object changes only the members it names and the rest of the first remain.
Status DecodeEncoderConfig(const ordered_json& n, const std::string& path,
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

// Lists the ignored members too, so that a wrong type in one of them is an error; a name left out
// of this table is skipped without a check. A new setting with an effect needs a field that stores
// it in place of the ignoring one.
Status DecodeLoggerSettings(const ordered_json& n, const std::string& path,
                            LoggerSettings& s, const Spellings& spellings) {
  return DecodeObject(
      n, path,
      {
          LevelField("level", &s.level),
          IgnoredField("development", Type::boolean, "bool"),
          IgnoredField("disableCaller", Type::boolean, "bool"),
          IgnoredField("disableStacktrace", Type::boolean, "bool"),
          IgnoredSamplingField("sampling", spellings),
          IgnoredField("encoding", Type::string, "string"),
          {"encoderConfig",
           [&s](const ordered_json& v, const std::string& p) {
             return DecodeEncoderConfig(v, p, s.encoder_config);
           }},
          IgnoredStringListField("outputPaths"),
          IgnoredStringListField("errorOutputPaths"),
          IgnoredField("initialFields", Type::object, "object"),
      });
}

// Stores the numbers as given. The meaning of 0 is left to the user of the config, so an absent
// member and an explicit 0 look the same from here on.
Status DecodeRollingFileConfig(const ordered_json& n, const std::string& path,
                               RollingFileConfig& r,
                               const Spellings& spellings) {
  return DecodeObject(n, path,
                      {
                          StringField("filename", &r.Filename),
                          IntField("maxSize", &r.MaxSize, spellings),
                          IntField("maxBackups", &r.MaxBackups, spellings),
                          IntField("maxAge", &r.MaxAge, spellings),
                          BoolField("compress", &r.Compress),
                      });
}

}  // namespace

// Compares with the two spellings of each level only, so "warn" and "WARN" are found but "Warn" is
// not.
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

// Parses the whole value before decoding any of it, so a syntax error inside that value is
// reported ahead of a wrong type that stands earlier in the text.
Result<LoggerConfig> DecodeLoggerConfig(std::string_view text) {
  TreeBuilder builder;
  bool ok = false;
  try {
    // strict=false: only the first JSON value is read.
    ok = ordered_json::sax_parse(text.begin(), text.end(), &builder,
                                 ordered_json::input_format_t::json,
                                 /*strict=*/false);
  } catch (const std::exception& e) {
    // Exceptions thrown during the parse become an error result here; ordinary syntax errors come
    // through parse_error and the check of ok below.
    return Error(Code::kInvalidArgument, e.what());
  }
  if (!ok) {
    return Error(Code::kInvalidArgument,
                 builder.error().empty() ? "invalid JSON" : builder.error());
  }
  const ordered_json& root = builder.root();
  // A top-level null passes and yields a config with nothing set, while a list fails with "cannot
  // decode array into the logger configuration".
  if (!root.is_object() && !root.is_null()) {
    return Errorf(Code::kInvalidArgument,
                  "cannot decode {} into the logger configuration",
                  TypeName(root));
  }
  // The tree is final from here on, so node addresses can serve as keys. Integer fields capture
  // this map by reference, which is why it is a local that outlasts the DecodeObject call.
  const Spellings spellings = builder.FloatSpellings();
  LoggerConfig config;
  Status s =
      DecodeObject(root, "",
                   {
                       {"loggerSettings",
                        [&](const ordered_json& v, const std::string& p) {
                          // The lambdas fill `config` in place, section by section. A section that
                          // is absent keeps the defaults of its struct.
                          return DecodeLoggerSettings(
                              v, p, config.logger_settings, spellings);
                        }},
                       {"rollingFileSettings",
                        [&](const ordered_json& v, const std::string& p) {
                          return DecodeRollingFileConfig(
                              v, p, config.rolling_file_settings, spellings);
                        }},
                   });
  // On failure the partly filled config is dropped; the caller gets only the error.
  if (!s) return s.error();
  return config;
}

// Reads the file on every call and keeps nothing between calls. The path is copied to a
// std::string because open needs a terminating null, which a string_view does not promise.
Result<LoggerConfig> loadConfig(std::string_view path) {
  const std::string p(path);
  const core::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Saved at once, since building the message may make calls that change errno.
    const int err = errno;
    return Errorf(err == ENOENT ? Code::kNotFound : Code::kIo, "open {}: {}", p,
                  core::ErrnoText(err))
        .Wrap("error opening file");
  }
  std::string text;
  // A failed read carries the same prefix as a decoding failure but has code kIo, so the code
  // tells the two apart.
  if (const int err = core::ReadAll(fd.get(), text); err != 0) {
    return Errorf(Code::kIo, "read {}: {}", p, core::ErrnoText(err))
        .Wrap("error decoding config");
  }
  Result<LoggerConfig> config = DecodeLoggerConfig(text);
  // Adds the prefix to the decoder's own message, so the reader sees both the step that failed and
  // its cause.
  if (!config) return std::move(config).error().Wrap("error decoding config");
  return config;
}

}  // namespace utils
