#include "internal/core/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/instant.h"

namespace core {
namespace {

std::string Quote(std::string_view s, bool nul_as_replacement = false) {
  std::string out;
  JsonWriter::AppendString(out, s, nul_as_replacement);
  return out;
}

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "ZCZC QXA123", "\"ZCZC QXA123\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"line feed, return, tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls", std::string("\x01\x1f\b\f", 4),
       R"("\u0001\u001f\u0008\u000c")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9z",
       R"("x\u2028y\u2029z")"},
      {"valid multibyte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9B\xAB",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x9B\xAB\""},
      {"stray continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence at end", "a\xE2\x82",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong form", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"latin-1 byte", "caf\xE9!", "\"caf\xEF\xBF\xBD!\""},
      {"del is not escaped", "\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
  EXPECT_EQ(Quote(std::string("a\0b", 3), true),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

// Long text is looked at sixteen bytes at a time and its end as the last
// sixteen: each escape at every offset of such text, and text of every
// length around a block, comes out as in short text.
TEST(JsonWriterTest, StringEscapingAtEveryOffsetOfLongText) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // without the quotes
  };
  const Case cases[] = {
      {"none", "", ""},
      {"quote", "\"", R"(\")"},
      {"line feed", "\n", R"(\n)"},
      {"control", "\x01", R"(\u0001)"},
      {"nul", std::string(1, '\0'), R"(\u0000)"},
      {"greater than", ">", R"(\u003e)"},
      {"ampersand", "&", R"(\u0026)"},
      {"separator", "\xE2\x80\xA8", R"(\u2028)"},
      {"valid multibyte", "\xC3\xA9", "\xC3\xA9"},
      {"invalid byte", "\xFF", "\xEF\xBF\xBD"},
      {"two escapes", "\t<", R"(\t\u003c)"},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 34; ++before) {
      for (std::size_t after : {0, 1, 7, 15, 16, 17}) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) +
                     " bytes, before " + std::to_string(after));
        const std::string head(before, 'a');
        const std::string tail(after, 'z');
        EXPECT_EQ(Quote(head + c.in + tail),
                  "\"" + head + c.want + tail + "\"");
      }
    }
  }
}

// Text with many escapes, several in one block of sixteen and more than are
// looked for at once, some with a byte from 0x80 on after them, comes out as
// escaping it byte by byte gives.
TEST(JsonWriterTest, TextWithManyEscapesAsEscapedByteByByte) {
  const auto by_byte = [](std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '\n') {
        out += "\\n";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == 0x01 || c == '<') {
        out += c == '<' ? "\\u003c" : "\\u0001";
      } else if (c == 0xC3) {
        out += text.substr(i++, 2);  // é stands as it is
      } else if (c == 0xFF) {
        out += "\xEF\xBF\xBD";
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  const std::string escapes[] = {"\n", "\"", "\x01", "<"};
  const std::string ends[] = {"", "\xC3\xA9", "\xFF", "<"};
  for (std::size_t line = 0; line <= 33; ++line) {
    for (std::size_t lines : {1, 2, 5, 40, 70}) {
      for (const std::string& end : ends) {
        std::string text;
        for (std::size_t k = 0; k < lines; ++k) {
          text += std::string(line, static_cast<char>('a' + k % 26)) +
                  escapes[k % std::size(escapes)];
        }
        text += end;
        SCOPED_TRACE(std::to_string(lines) + " lines of " +
                     std::to_string(line) + " bytes, then " +
                     std::to_string(end.size()) + " bytes");
        EXPECT_EQ(Quote(text), by_byte(text));
        std::string out;
        JsonWriter w(out);
        w.Member("k", text);
        EXPECT_EQ(out, "\"k\":" + by_byte(text));
      }
    }
  }
}

// Every printable ASCII byte but the escaped five stands as it is, in short
// text and in long, in both forms.
TEST(JsonWriterTest, PrintableAsciiStandsAsItIs) {
  for (int c = 0x20; c < 0x7f; ++c) {
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') continue;
    for (std::size_t size : {1, 15, 16, 40}) {
      SCOPED_TRACE(std::to_string(c) + " x " + std::to_string(size));
      const std::string text(size, static_cast<char>(c));
      EXPECT_EQ(Quote(text), "\"" + text + "\"");
      std::string plain;
      JsonWriter::AppendPlainString(plain, text);
      EXPECT_EQ(plain, "\"" + text + "\"");
    }
  }
}

// Short text is looked at as the sixteen bytes from its start where they
// stay within one page: the bytes after its end (quotes here) must not
// count, wherever the text lies before a page's end.
TEST(JsonWriterTest, ShortTextIgnoresTheBytesAfterIt) {
  using json_keys::operator""_key;
  constexpr JsonKey kKey = "k"_key;
  constexpr std::size_t kPage = 4096;
  std::vector<char> buffer(3 * kPage, '"');
  const auto at = reinterpret_cast<std::uintptr_t>(buffer.data()) + kPage;
  char* const page_end = buffer.data() + (kPage - at % kPage) + kPage;
  for (std::size_t size = 0; size < 17; ++size) {
    for (std::size_t gap : {0, 1, 8, 15, 16, 40}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(gap) +
                   " before a page's end");
      char* const text = page_end - gap - size;
      std::fill(text, text + size, 'a');
      const std::string_view view(text, size);
      EXPECT_EQ(Quote(view), "\"" + std::string(size, 'a') + "\"");
      std::string out;
      JsonWriter w(out);
      w.Member(view, view);
      EXPECT_EQ(out,
                "\"" + std::string(view) + "\":\"" + std::string(view) + "\"");
      std::string fixed;
      JsonWriter f(fixed);
      f.Member(kKey, view);
      EXPECT_EQ(fixed, "\"k\":\"" + std::string(view) + "\"");
      std::fill(text, text + size, '"');
    }
  }
}

// A key fixed in the code is written as it is; what follows it must read as
// after a key given as text: commas, escapes of the value (a few, more than
// are looked for at once, non-ASCII among them) and the empty value.
TEST(JsonWriterTest, KeysFixedInTheCodeWriteAsKeysGivenAsText) {
  using json_keys::operator""_key;
  const std::string many_lines = [] {
    std::string text;
    for (int i = 0; i < 70; ++i) text += "-LINE\n";
    return text;
  }();
  const std::string values[] = {"",
                                "plain",
                                std::string(15, 'v'),
                                std::string(16, 'v'),
                                std::string(17, 'v'),
                                "(FPL-ABC123\n-A320/M\n-EGLL0800)",
                                many_lines,
                                "caf\xC3\xA9 \"<x>\"\n",
                                "bad \xFF\t"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    std::string text_keys, fixed_keys;
    JsonWriter a(text_keys), b(fixed_keys);
    // The longest name a key holds, first (no comma) and last.
    constexpr std::string_view kLongest =
        "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefgh";
    static_assert(kLongest.size() == JsonKey::kMaxName);
    constexpr JsonKey kLongestKey(kLongest.data(), kLongest.size());
    a.BeginObject();
    b.BeginObject();
    a.Member(kLongest, v);
    b.Member(kLongestKey, v);
    a.Member("first", v);
    b.Member("first"_key, v);
    a.MemberIfNotEmpty("second", v);
    b.MemberIfNotEmpty("second"_key, v);
    a.Key("third");
    b.Key("third"_key);
    a.Bool(true);
    b.Bool(true);
    a.Member("fourth", v);
    b.Member("fourth"_key, v);
    a.Member(kLongest, v);
    b.Member(kLongestKey, v);
    a.EndObject();
    b.EndObject();
    EXPECT_EQ(fixed_keys, text_keys);
    const std::string quoted = Quote(v);
    const std::string longest = "\"" + std::string(kLongest) + "\":" + quoted;
    EXPECT_EQ(text_keys, "{" + longest + ",\"first\":" + quoted +
                             (v.empty() ? "" : ",\"second\":" + quoted) +
                             ",\"third\":true,\"fourth\":" + quoted + "," +
                             longest + "}");
  }
}

// Member, Key and String write text without escapes in one piece: the
// commas, the quotes and the escaping must be those of the parts.
TEST(JsonWriterTest, MembersWithAndWithoutEscapes) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Member("a", "1");
  w.Member("k<", "v");
  w.Member("b", "x\ny");
  w.Member("", "");
  w.Key("list");
  w.BeginArray();
  w.String("plain text longer than sixteen bytes");
  w.String("q\"");
  w.EndArray();
  w.MemberIfNotEmpty("none", "");
  w.Member("c", "2");
  w.EndObject();
  EXPECT_EQ(out, R"({"a":"1","k\u003c":"v","b":"x\ny","":"",)"
                 R"("list":["plain text longer than sixteen bytes","q\""],)"
                 R"("c":"2"})");
  std::string plain;
  JsonWriter p(plain, JsonWriter::Escaping::kPlain);
  p.BeginObject();
  p.Member("subject", "telegram.>");
  p.Member("bad", "caf\xE9");
  p.EndObject();
  EXPECT_EQ(plain, "{\"subject\":\"telegram.>\",\"bad\":\"caf\xEF\xBF\xBD\"}");
}

// The writer keeps the text of the last whole seconds it wrote; times of
// the same second, of other seconds and offsets, written in any order, come
// out as the instant's own RFC 3339 form.
TEST(JsonWriterTest, TimesAsTheirRfc3339Form) {
  struct Case {
    const char* name;
    Instant in;
    std::string want;
  };
  const int64_t t = 1723616964;  // 2024-08-14T06:29:24Z
  const Case cases[] = {
      {"zero instant", Instant(), "0001-01-01T00:00:00Z"},
      {"whole second", Instant(t, 0), "2024-08-14T06:29:24Z"},
      {"half second", Instant(t, 500000000), "2024-08-14T06:29:24.5Z"},
      {"same second, all digits", Instant(t, 123456789),
       "2024-08-14T06:29:24.123456789Z"},
      {"one nanosecond", Instant(t, 1), "2024-08-14T06:29:24.000000001Z"},
      {"zero instant again", Instant(), "0001-01-01T00:00:00Z"},
      {"next second", Instant(t + 1, 10), "2024-08-14T06:29:25.00000001Z"},
      {"east of UTC", Instant(t, 250000000, 3600),
       "2024-08-14T07:29:24.25+01:00"},
      {"west of UTC, half hour", Instant(t, 0, -34200),
       "2024-08-13T20:59:24-09:30"},
      {"same second, other offset", Instant(t, 7, 0),
       "2024-08-14T06:29:24.000000007Z"},
      {"before 1970", Instant(-1, 999999999), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.in.Rfc3339(), c.want);
    std::string out;
    JsonWriter w(out);
    w.BeginArray();
    w.Time(c.in);
    w.Time(c.in);
    w.EndArray();
    EXPECT_EQ(out, "[\"" + c.want + "\",\"" + c.want + "\"]");
  }
}

TEST(JsonWriterTest, PlainEscapingForLogLines) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"html characters as they are", "telegram.> <a>&b",
       "\"telegram.> <a>&b\""},
      {"separators as they are", "x\xE2\x80\xA8y\xE2\x80\xA9z",
       "\"x\xE2\x80\xA8y\xE2\x80\xA9z\""},
      {"standard escapes", std::string("\"\\\n\t\x01\0", 6),
       R"("\"\\\n\t\u0001\u0000")"},
      {"invalid byte replaced", "caf\xE9", "\"caf\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    JsonWriter::AppendPlainString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, RemembersReplacedBytes) {
  struct Case {
    const char* name;
    std::string in;
    bool nul_as_replacement;
    bool want;
  };
  const Case cases[] = {
      {"clean text", "caf\xC3\xA9 \xEF\xBF\xBD", true, false},
      {"nul kept as escape", std::string("a\0b", 3), false, false},
      {"nul replaced", std::string("a\0b", 3), true, true},
      {"invalid byte", "caf\xE9", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    JsonWriter w(out, c.nul_as_replacement);
    w.BeginObject();
    w.Member("k", "clean");
    w.Member("v", c.in);
    w.EndObject();
    EXPECT_EQ(w.replaced_bytes(), c.want);
  }
}

TEST(JsonWriterTest, DecoderGivesBackTheSameText) {
  const std::string texts[] = {
      "ZCZC QXA123 141230\r\nFF KLAXZQZX\n(DEP-A<B>&C)\nNNNN",
      "tab\tquote\"slash\\/ \x01 \xE2\x80\xA8 \xE2\x80\xA9 \xC3\xA9",
      std::string(3000, 'x') + "\n" + std::string(10, '<'),
  };
  for (const auto& t : texts) {
    const auto decoded = nlohmann::json::parse(Quote(t));
    EXPECT_EQ(decoded.get<std::string>(), t);
  }
}

TEST(JsonWriterTest, CommasAndNesting) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Member("a", "1");
  w.MemberIfNotEmpty("skipped", "");
  w.Key("n");
  w.BeginObject();
  w.Key("i");
  w.Int(-42);
  w.Key("b");
  w.Bool(true);
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.String("x");
  w.Int(1);
  w.EndArray();
  w.Key("t");
  w.Time(Instant());
  w.EndObject();
  EXPECT_EQ(out, R"({"a":"1","n":{"i":-42,"b":true},"list":["x",1],)"
                 R"("t":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace core
