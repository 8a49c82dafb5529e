#include "internal/core/json_writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "internal/core/json_escape.h"

namespace core {

bool JsonWriter::AppendString(std::string& out, std::string_view value,
                              bool nul_as_replacement) {
  return json_escape::AppendEscaped<true>(out, value, nul_as_replacement);
}

void JsonWriter::AppendPlainString(std::string& out, std::string_view value) {
  json_escape::AppendEscaped<false>(out, value, false);
}

void JsonWriter::AppendDouble(std::string& out, double value) {
  // The fixed format without a precision is the shortest text that reads
  // back exactly; the longest (the smallest denormal) needs about 330
  // bytes.
  char buf[800];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, end);
}

void JsonWriter::Text(std::string_view value) {
  Text(value, FirstSpecial(value));
}

void JsonWriter::Text(std::string_view value, std::size_t first) {
  if (plain_) {
    json_escape::AppendEscapedFrom<false>(out_, value, first, false);
  } else {
    replaced_bytes_ |= json_escape::AppendEscapedFrom<true>(
        out_, value, first, nul_as_replacement_);
  }
}

void JsonWriter::Separate() {
  if (need_comma_) out_ += ',';
}

void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_ += '}';
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

namespace {

// Makes room for `n` more bytes at the end of `out` and returns where they
// start.
char* Grow(std::string& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  return out.data() + at;
}

char* PutQuoted(char* p, std::string_view value) {
  *p++ = '"';
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '"';
  return p;
}

}  // namespace

std::size_t JsonWriter::FirstSpecial(std::string_view value) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  return plain_ ? json_escape::FindSpecial<false>(bytes, 0, value.size())
                : json_escape::FindSpecial<true>(bytes, 0, value.size());
}

// Key, String and Member write text that needs no escaping (nearly all of
// it) in one piece, the comma and the quotes with it.
void JsonWriter::Key(std::string_view key) {
  if (Verbatim(key)) {
    char* p = Grow(out_, (need_comma_ ? 1 : 0) + key.size() + 3);
    if (need_comma_) *p++ = ',';
    p = PutQuoted(p, key);
    *p = ':';
  } else {
    Separate();
    Text(key);
    out_ += ':';
  }
  need_comma_ = false;
}

void JsonWriter::String(std::string_view value) {
  if (const std::size_t first = FirstSpecial(value); first == value.size()) {
    char* p = Grow(out_, (need_comma_ ? 1 : 0) + value.size() + 2);
    if (need_comma_) *p++ = ',';
    PutQuoted(p, value);
  } else {
    Separate();
    Text(value, first);
  }
  need_comma_ = true;
}

void JsonWriter::Member(std::string_view key, std::string_view value) {
  if (!Verbatim(key) || !Verbatim(value)) {
    Key(key);
    String(value);
    return;
  }
  char* p = Grow(out_, (need_comma_ ? 1 : 0) + key.size() + value.size() + 5);
  if (need_comma_) *p++ = ',';
  p = PutQuoted(p, key);
  *p++ = ':';
  PutQuoted(p, value);
  need_comma_ = true;
}

void JsonWriter::Key(const JsonKey& key) {
  out_.append(key.Text(need_comma_));
  need_comma_ = false;
}

void JsonWriter::Member(const JsonKey& key, std::string_view value) {
  const std::string_view head = key.TextWithQuote(need_comma_);
  need_comma_ = true;
  if (const std::size_t first = FirstSpecial(value); first != value.size()) {
    out_.append(head.substr(0, head.size() - 1));
    Text(value, first);
    return;
  }
#if !defined(TELEGRAM_NO_PAGE_READS)
  // Most values are short: the member is put together from copies of a
  // fixed size (the key's whole buffer, sixteen bytes of the value where
  // they lie in one page) and appended in one piece.
  if (value.size() <= 16 &&
      (reinterpret_cast<std::uintptr_t>(value.data()) & 4095) <= 4096 - 16) {
    char buf[JsonKey::kReadable + 16 + 1];
    std::memcpy(buf, head.data(), JsonKey::kReadable);
    std::memcpy(buf + head.size(), value.data(), 16);
    buf[head.size() + value.size()] = '"';
    out_.append(buf, head.size() + value.size() + 1);
    return;
  }
#endif
  char* p = Grow(out_, head.size() + value.size() + 1);
  std::memcpy(p, head.data(), head.size());
  p += head.size();
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  p[value.size()] = '"';
}

void JsonWriter::Bool(bool value) {
  Separate();
  out_.append(value ? "true" : "false");
  need_comma_ = true;
}

void JsonWriter::Int(int64_t value) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  need_comma_ = true;
}

void JsonWriter::Double(double value) {
  Separate();
  AppendDouble(out_, value);
  need_comma_ = true;
}

namespace {

// The RFC 3339 text of an instant's whole second, split around where the
// fraction goes. A record carries times a few microseconds apart and the
// zero instant, and the calendar arithmetic is most of the cost; two such
// texts are kept from one call to the next.
struct SecondText {
  int64_t unix_seconds = 0;
  int32_t offset_seconds = 0;
  bool valid = false;
  std::string text;        // Instant(unix_seconds, 0, offset).AppendRfc3339
  std::size_t offset = 0;  // where the UTC offset ("Z", "+hh:mm") starts
};

const SecondText& SecondTextOf(const Instant& value) {
  thread_local std::array<SecondText, 2> cache;
  thread_local std::size_t next = 0;
  for (const SecondText& c : cache) {
    if (c.valid && c.unix_seconds == value.UnixSeconds() &&
        c.offset_seconds == value.OffsetSeconds()) {
      return c;
    }
  }
  SecondText& c = cache[next];
  next = (next + 1) % cache.size();
  c.unix_seconds = value.UnixSeconds();
  c.offset_seconds = value.OffsetSeconds();
  c.text.clear();
  Instant(c.unix_seconds, 0, c.offset_seconds).AppendRfc3339(c.text);
  c.offset = c.text.size() - (c.offset_seconds == 0 ? 1 : 6);
  c.valid = true;
  return c;
}

}  // namespace

void JsonWriter::Time(const Instant& value) {
  Separate();
  const SecondText& cache = SecondTextOf(value);
  const std::string_view whole = cache.text;
  out_ += '"';
  out_.append(whole.substr(0, cache.offset));
  if (int32_t n = value.Nanos(); n != 0) {
    // Up to nine digits, trailing zeros dropped, as AppendRfc3339 writes.
    char frac[10];
    frac[0] = '.';
    for (int i = 9; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    std::size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out_.append(frac, len);
  }
  out_.append(whole.substr(cache.offset));
  out_ += '"';
  need_comma_ = true;
}

}  // namespace core
