#ifndef INTERNAL_CORE_JSON_WRITER_H_
#define INTERNAL_CORE_JSON_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/instant.h"

namespace core {

// A member name fixed when the program is built ("category"_key), checked
// then to need no escaping in either form of the writer, and kept as the
// text that goes before its value (comma, quoted name, colon and the
// value's opening quote), so that a member is written in one piece.
class JsonKey {
 public:
  // The longest name a key holds.
  static constexpr std::size_t kMaxName = 60;

  consteval JsonKey(const char* name, std::size_t size) : size_(size + 5) {
    if (size > kMaxName) NameTooLong();
    text_[0] = ',';
    text_[1] = '"';
    for (std::size_t i = 0; i < size; ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' ||
          c == '>' || c == '&') {
        NameNeedsEscaping();
      }
      text_[2 + i] = name[i];
    }
    text_[size + 2] = '"';
    text_[size + 3] = ':';
    text_[size + 4] = '"';
  }

  // The quoted name and colon, after a comma when `comma`.
  std::string_view Text(bool comma) const {
    return std::string_view(text_ + (comma ? 0 : 1), size_ - (comma ? 1 : 2));
  }
  // Text(comma) followed by the opening quote of a string value.
  std::string_view TextWithQuote(bool comma) const {
    return std::string_view(text_ + (comma ? 0 : 1), size_ - (comma ? 0 : 1));
  }
  // The bytes from where Text and TextWithQuote start that may be read,
  // whatever the name's length (at least the longest text): a copy of this
  // fixed size needs no loop.
  static constexpr std::size_t kReadable = kMaxName + 5;

 private:
  // Not constant expressions: calling one stops the compilation.
  static void NameTooLong() {}
  static void NameNeedsEscaping() {}

  // One byte more than the longest text, so that kReadable bytes lie in
  // it from either start.
  char text_[kMaxName + 6] = {};
  std::size_t size_;
};

namespace json_keys {
// "name"_key: the JsonKey of a member name written in the code.
consteval JsonKey operator""_key(const char* name, std::size_t size) {
  return JsonKey(name, size);
}
}  // namespace json_keys

// A small, fast writer of compact JSON that appends into a caller-owned,
// reusable buffer. Members come out in the order written. Strings are
// escaped the way every JSON form of this service requires: the standard
// escapes (\" \\ \n \r \t, other control characters as \u00XX), '<' '>' '&'
// as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, and each byte
// that is not part of valid UTF-8 as U+FFFD. With `nul_as_replacement` a NUL
// byte is written as U+FFFD instead of \u0000 (a jsonb value cannot hold
// \u0000). The writer remembers whether any byte was replaced that way.
//
// The writer tracks commas; it does not check that the calls nest
// correctly.
class JsonWriter {
 public:
  // How strings (keys and values) are escaped: as records require, or
  // plainly, as log lines have them (see AppendPlainString).
  enum class Escaping { kRecord, kPlain };

  explicit JsonWriter(std::string& out, bool nul_as_replacement = false)
      : out_(out), nul_as_replacement_(nul_as_replacement) {}
  JsonWriter(std::string& out, Escaping escaping)
      : out_(out), plain_(escaping == Escaping::kPlain) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name; the next value call writes its value.
  void Key(std::string_view key);
  void String(std::string_view value);
  void Bool(bool value);
  void Int(int64_t value);
  // A finite number in its shortest decimal form without an exponent.
  void Double(double value);
  // A point in time as its RFC 3339 string.
  void Time(const Instant& value);

  // A member name fixed in the code: written without looking at it.
  void Key(const JsonKey& key);

  // Shorthands for a member with a value.
  void Member(std::string_view key, std::string_view value);
  void Member(const JsonKey& key, std::string_view value);
  // Writes the member only when `value` is not empty.
  void MemberIfNotEmpty(std::string_view key, std::string_view value) {
    if (!value.empty()) Member(key, value);
  }
  void MemberIfNotEmpty(const JsonKey& key, std::string_view value) {
    if (!value.empty()) Member(key, value);
  }

  // True when a string written so far had a byte replaced by U+FFFD (an
  // invalid UTF-8 byte, or a NUL with `nul_as_replacement`).
  bool replaced_bytes() const { return replaced_bytes_; }

  // Appends `value` as a quoted JSON string escaped as described above.
  // Returns true when a byte was replaced by U+FFFD.
  static bool AppendString(std::string& out, std::string_view value,
                           bool nul_as_replacement = false);

  // Appends `value` as a quoted JSON string with plain JSON escaping, as log
  // lines have it: the standard escapes and invalid UTF-8 as U+FFFD, but
  // '<' '>' '&' and U+2028/U+2029 as they are, so that a search for
  // "telegram.>" finds the line.
  static void AppendPlainString(std::string& out, std::string_view value);

  // Appends the shortest decimal text that reads back as the finite
  // `value`, without an exponent ("1.5", "2", "0.0000001").
  static void AppendDouble(std::string& out, double value);

 private:
  void Separate();
  // The offset of the first byte of `value` that is not written as it is
  // between its quotes, or its size.
  std::size_t FirstSpecial(std::string_view value) const;
  bool Verbatim(std::string_view value) const {
    return FirstSpecial(value) == value.size();
  }

  std::string& out_;
  void Text(std::string_view value);
  // Text, `first` being FirstSpecial(value).
  void Text(std::string_view value, std::size_t first);

  bool nul_as_replacement_ = false;
  bool plain_ = false;
  bool need_comma_ = false;
  bool replaced_bytes_ = false;
};

}  // namespace core

#endif  // INTERNAL_CORE_JSON_WRITER_H_
