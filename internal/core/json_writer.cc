#include "internal/core/json_writer.h"

#include <charconv>

#include "internal/core/utf8.h"

namespace core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need attention inside a JSON string: quotes, backslash,
// control characters and every non-ASCII byte (checked for validity and,
// with `html`, for U+2028/U+2029); with `html` also '<' '>' '&'.
constexpr bool NeedsEscapeTable(unsigned char c, bool html) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80 ||
         (html && (c == '<' || c == '>' || c == '&'));
}

struct EscapeTable {
  bool special[256];
  constexpr explicit EscapeTable(bool html) : special() {
    for (int c = 0; c < 256; ++c) {
      special[c] = NeedsEscapeTable(static_cast<unsigned char>(c), html);
    }
  }
};
constexpr EscapeTable kRecordEscape(true);
constexpr EscapeTable kPlainEscape(false);

void AppendUnicodeEscape(std::string& out, unsigned code) {
  const char buf[6] = {'\\',
                       'u',
                       kHex[(code >> 12) & 0xF],
                       kHex[(code >> 8) & 0xF],
                       kHex[(code >> 4) & 0xF],
                       kHex[code & 0xF]};
  out.append(buf, 6);
}

// The escaping of both forms; `kHtml` selects the record's extra escapes.
// Returns true when a byte was replaced by U+FFFD.
template <bool kHtml>
bool AppendEscaped(std::string& out, std::string_view value,
                   bool nul_as_replacement) {
  constexpr const EscapeTable& kEscape = kHtml ? kRecordEscape : kPlainEscape;
  bool replaced = false;
  out += '"';
  const char* data = value.data();
  const std::size_t size = value.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  while (i < size) {
    // Skip plain bytes four at a time; most text needs no escaping.
    while (i + 4 <= size &&
           !(kEscape.special[bytes[i]] | kEscape.special[bytes[i + 1]] |
             kEscape.special[bytes[i + 2]] | kEscape.special[bytes[i + 3]])) {
      i += 4;
    }
    while (i < size && !kEscape.special[bytes[i]]) ++i;
    if (i >= size) break;
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      const std::size_t n = ValidUtf8SequenceLength(value, i);
      // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
      const bool separator =
          kHtml && n == 3 && c == 0xE2 &&
          static_cast<unsigned char>(data[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(data[i + 2]) & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        i += n;
        continue;
      }
      out.append(data + run, i - run);
      if (separator) {
        AppendUnicodeEscape(out, static_cast<unsigned char>(data[i + 2]) == 0xA8
                                     ? 0x2028
                                     : 0x2029);
        i += 3;
      } else {
        out.append("\xEF\xBF\xBD");
        replaced = true;
        i += 1;
      }
      run = i;
      continue;
    }
    out.append(data + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case 0:
        if (nul_as_replacement) {
          out.append("\xEF\xBF\xBD");
          replaced = true;
        } else {
          AppendUnicodeEscape(out, 0);
        }
        break;
      default:  // other control characters and < > &
        AppendUnicodeEscape(out, c);
        break;
    }
    ++i;
    run = i;
  }
  out.append(data + run, size - run);
  out += '"';
  return replaced;
}

}  // namespace

bool JsonWriter::AppendString(std::string& out, std::string_view value,
                              bool nul_as_replacement) {
  return AppendEscaped<true>(out, value, nul_as_replacement);
}

void JsonWriter::AppendPlainString(std::string& out, std::string_view value) {
  AppendEscaped<false>(out, value, false);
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
  if (plain_) {
    AppendPlainString(out_, value);
  } else {
    replaced_bytes_ |= AppendString(out_, value, nul_as_replacement_);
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

void JsonWriter::Key(std::string_view key) {
  Separate();
  Text(key);
  out_ += ':';
  need_comma_ = false;
}

void JsonWriter::String(std::string_view value) {
  Separate();
  Text(value);
  need_comma_ = true;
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

void JsonWriter::Time(const Instant& value) {
  Separate();
  out_ += '"';
  value.AppendRfc3339(out_);
  out_ += '"';
  need_comma_ = true;
}

}  // namespace core
