#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/field_table.h"
#include "internal/core/idle_work.h"
#include "internal/core/instant.h"
#include "internal/core/json_writer.h"
#include "internal/core/log_text.h"
#include "internal/core/server_list.h"
#include "internal/core/time_text.h"
#include "internal/core/unique_fd.h"
#include "internal/core/utf8.h"
#include "internal/core/uuid.h"

namespace core {
namespace {

TEST(ErrorTest, WrapChainsMessagesAndKeepsCauseRecognisable) {
  Error root(Code::kTimeout, "timeout");
  Error mid = root.Wrap("failed to insert message");
  Error top = mid.Wrap("processor error");
  EXPECT_EQ(top.Message(),
            "processor error: failed to insert message: timeout");
  EXPECT_EQ(top.Text(), "processor error");
  EXPECT_TRUE(top.Is(Code::kTimeout));
  EXPECT_FALSE(top.Is(Code::kCancelled));
  EXPECT_EQ(top.Root().Message(), "timeout");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), "failed to insert message: timeout");
}

TEST(ErrorTest, FailureMarkSurvivesWrapping) {
  Error plain(Code::kDatabase, "refused");
  EXPECT_EQ(plain.failure(), Failure::kTelegram);
  EXPECT_FALSE(plain.marked());

  Error down = Error(Code::kUnavailable, "connection refused")
                   .Mark(Failure::kTransient, "postgres");
  Error wrapped = down.Wrap("failed to insert").Wrap("processor error");
  EXPECT_TRUE(wrapped.marked());
  EXPECT_EQ(wrapped.failure(), Failure::kTransient);
  EXPECT_EQ(wrapped.dependency(), "postgres");
  // An outer mark overrides the cause's.
  Error outer = wrapped.Wrap("given up");
  outer.Mark(Failure::kPermanent);
  EXPECT_EQ(outer.failure(), Failure::kPermanent);
  EXPECT_EQ(outer.dependency(), "");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto fail = []() -> Result<int> {
    return Errorf(Code::kIo, "open {}: {}", "a.txt", "denied");
  };
  auto ok = []() -> Result<int> { return 7; };
  ASSERT_FALSE(fail().has_value());
  EXPECT_EQ(fail().error().Message(), "open a.txt: denied");
  EXPECT_EQ(*ok(), 7);
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

TEST(InstantTest, Rfc3339Forms) {
  struct Case {
    const char* name;
    Instant in;
    const char* want;
  };
  const Case cases[] = {
      {"zero instant", Instant(), "0001-01-01T00:00:00Z"},
      {"half second", Instant(1723616964, 500000000), "2024-08-14T06:29:24.5Z"},
      {"all nine digits", Instant(1723616964, 123456789),
       "2024-08-14T06:29:24.123456789Z"},
      {"trailing zeros removed", Instant(1723616964, 120000),
       "2024-08-14T06:29:24.00012Z"},
      {"positive offset shows local wall clock",
       Instant(1723616964, 0, 7 * 3600), "2024-08-14T13:29:24+07:00"},
      {"negative half-hour offset", Instant(1723616964, 0, -(3 * 3600 + 1800)),
       "2024-08-14T02:59:24-03:30"},
      {"epoch", Instant(0, 0), "1970-01-01T00:00:00Z"},
      {"leap day", Instant(951782400, 1), "2000-02-29T00:00:00.000000001Z"},
      {"zero instant at an offset", Instant(Instant::kZeroUnixSeconds, 0, 3600),
       "0001-01-01T01:00:00+01:00"},
      {"second before the epoch", Instant(-1, 0), "1969-12-31T23:59:59Z"},
      {"1900 has no leap day", Instant(-2203891201, 0), "1900-02-28T23:59:59Z"},
      {"last instant of year 9999", Instant(253402300799, 999999999),
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in.Rfc3339(), c.want);
  }
  EXPECT_TRUE(Instant().IsZero());
  EXPECT_FALSE(Instant(0, 0).IsZero());
}

TEST(InstantTest, NowCarriesLocalOffset) {
  // A time taken just before, in another zone, must not leave its offset.
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_LT(Instant::Now().OffsetSeconds(), -3 * 3600);
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  const Instant now = Instant::Now();
  EXPECT_EQ(now.OffsetSeconds(), 5 * 3600 + 1800);
  EXPECT_NE(now.Rfc3339().find("+05:30"), std::string::npos);
  unsetenv("TZ");
  tzset();
}

TEST(InstantTest, CivilDaysRoundTrip) {
  for (int64_t days : {-719162LL, -1LL, 0LL, 11016LL, 19949LL, 2932896LL}) {
    const CivilDate d = CivilFromDays(days);
    EXPECT_EQ(DaysFromCivil(d.year, d.month, d.day), days);
  }
  EXPECT_EQ(DaysFromCivil(1, 1, 1), -719162);
}

TEST(FieldTableTest, FindByNameTriesTheExactNameFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string_view wanted;
    CaseFold fold;
    int want;  // index into `names`, -1 for none
  };
  const Case cases[] = {
      {"exact name after a variant",
       {"URL", "url"},
       "url",
       CaseFold::kAscii,
       1},
      {"first variant without an exact name",
       {"Url", "uRL"},
       "url",
       CaseFold::kAscii,
       0},
      {"no match", {"uri", "urls", "ur"}, "url", CaseFold::kAscii, -1},
      {"other bytes compare as they are",
       {"max-size"},
       "max_size",
       CaseFold::kAscii,
       -1},
      {"long s is no ASCII letter",
       {"po\u017ftgres"},
       "postgres",
       CaseFold::kAscii,
       -1},
      {"long s folds onto s",
       {"po\u017ftgres"},
       "postgres",
       CaseFold::kUnicode,
       0},
      {"Kelvin sign folds onto k", {"\u212aey"}, "KEY", CaseFold::kUnicode, 0},
      {"a lead byte alone folds onto nothing",
       {"\xc5", "\xe2\x84"},
       "s",
       CaseFold::kUnicode,
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = FindByName(
        c.names, c.wanted, [](const std::string& n) { return n; }, c.fold);
    EXPECT_EQ(it == c.names.end() ? -1 : it - c.names.begin(), c.want);
  }
}

TEST(FieldTableTest, DecodesByFieldOrByMember) {
  const std::vector<std::pair<std::string, int>> members = {
      {"Level", 1}, {"other", 9}, {"level", 2}, {"LEVEL", 3}};
  std::vector<std::string> seen;
  auto record = [&seen](int fail_on) {
    return [&seen, fail_on](const int& v, const std::string& path) -> Status {
      seen.push_back(path + "=" + std::to_string(v));
      if (v == fail_on) return Errorf(Code::kInvalidArgument, "bad {}", v);
      return Ok();
    };
  };

  // By field: only the member of exactly the field's name.
  ASSERT_TRUE(DecodeByField(members, FieldTable<int>{{"level", record(0)}},
                            "log", CaseFold::kAscii));
  EXPECT_EQ(seen, std::vector<std::string>{"log.level=2"});

  // By member: every matching member in order, the last one winning.
  seen.clear();
  ASSERT_TRUE(DecodeByMember(members, FieldTable<int>{{"level", record(0)}}, "",
                             CaseFold::kAscii));
  EXPECT_EQ(seen, (std::vector<std::string>{"level=1", "level=2", "level=3"}));

  // The first error ends the decoding and comes back as it is.
  seen.clear();
  Status s = DecodeByMember(members, FieldTable<int>{{"level", record(2)}}, "",
                            CaseFold::kAscii);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "bad 2");
  EXPECT_EQ(seen, (std::vector<std::string>{"level=1", "level=2"}));
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesExactlyWhatItOwns) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int r = ends[0], w = ends[1];
  {
    UniqueFd a(r);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), r);
    UniqueFd c(w);
    c = std::move(b);  // closes w, takes r
    EXPECT_FALSE(IsOpen(w));
    EXPECT_TRUE(IsOpen(r));
    EXPECT_EQ(c.release(), r);
    EXPECT_FALSE(c);
  }
  EXPECT_TRUE(IsOpen(r));  // released, so not closed
  UniqueFd d(r);
  d.reset(r);  // the same descriptor again is no close
  EXPECT_TRUE(IsOpen(r));
  d.reset();
  EXPECT_FALSE(IsOpen(r));
  UniqueFd none(-1);
  EXPECT_FALSE(none);
}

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
                                "(FPL-ABC123\n-A320/M\n-EGLL0800)",
                                many_lines,
                                "caf\xC3\xA9 \"<x>\"\n",
                                "bad \xFF\t"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    std::string text_keys, fixed_keys;
    JsonWriter a(text_keys), b(fixed_keys);
    a.BeginObject();
    b.BeginObject();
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
    a.EndObject();
    b.EndObject();
    EXPECT_EQ(fixed_keys, text_keys);
    const std::string quoted = Quote(v);
    EXPECT_EQ(text_keys, "{\"first\":" + quoted +
                             (v.empty() ? "" : ",\"second\":" + quoted) +
                             ",\"third\":true,\"fourth\":" + quoted + "}");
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

TEST(Utf8Test, SanitizeReplacesInvalidBytesAndOptionallyNul) {
  std::string out;
  AppendSanitizedUtf8(out, std::string("ok\0\xFF\xC3\xA9", 6), true);
  EXPECT_EQ(out, "ok\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
  out.clear();
  AppendSanitizedUtf8(out, std::string("a\0b", 3), false);
  EXPECT_EQ(out, std::string("a\0b", 3));
  EXPECT_TRUE(IsValidUtf8("\xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));
}

TEST(UuidTest, ParseAcceptedForms) {
  const UuidBytes want = {0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                          0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
  const char* forms[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8fad5bd9cb469fa16570867728950e",
  };
  for (const char* f : forms) {
    SCOPED_TRACE(f);
    auto got = ParseUuid(f);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(FormatUuid(want), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(UuidTest, ParseRefusedForms) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"message id", "msg-1723616964123456789", "invalid UUID length: 23"},
      {"empty", "", "invalid UUID length: 0"},
      {"reply subject", "$JS.ACK.TLG.worker.1.3.3.1723616964123456789.0",
       "invalid UUID length: 46"},
      {"non-hex letter", "0f8fad5b-d9cb-469f-a165-70867728950g",
       "invalid UUID format"},
      {"hyphen misplaced", "0f8fad5bd-9cb-469f-a165-70867728950e",
       "invalid UUID format"},
      {"braces missing", "(0f8fad5b-d9cb-469f-a165-70867728950e)",
       "invalid UUID format"},
      {"urn prefix wrong", "urn:uuix:0f8fad5b-d9cb-469f-a165-70867728950e",
       "invalid urn prefix: \"urn:uuix:\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseUuid(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(got.error().Is(Code::kInvalidArgument));
  }
}

TEST(UuidTest, NewUuidIsCanonicalVersion4AndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string u = NewUuidV4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (char c : u) {
      EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    EXPECT_TRUE(ParseUuid(u).has_value());
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, ForkedChildDrawsOtherRandomBytes) {
  (void)NewUuidV4();  // fills this thread's buffer before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string u = NewUuidV4();
    (void)!write(fds[1], u.data(), u.size());
    _exit(0);
  }
  const std::string parent = NewUuidV4();
  char buf[36];
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 36);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(std::string(buf, 36), parent);
}

TEST(ServerListTest, SplitsTrimsAndSkipsEmptyEntries) {
  struct Case {
    std::string name;
    std::string urls;
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"one", "nats://a:4222", {"nats://a:4222"}},
      {"two with spaces",
       " nats://a:1 , nats://b:2 ",
       {"nats://a:1", "nats://b:2"}},
      {"empty entries", ",nats://a:1,, ,", {"nats://a:1"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitServerList(c.urls), c.want);
  }
}

TEST(TimeTextTest, DigitsAndOffsets) {
  std::string out;
  AppendDigits(out, 7, 3);
  AppendDigits(out, 12345, 2);
  EXPECT_EQ(out, "00712345");
  struct Case {
    int32_t offset;
    bool colon;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{0, true, "Z"},
                                         {19800, true, "+05:30"},
                                         {-3600, false, "-0100"},
                                         {-34200, true, "-09:30"}}) {
    SCOPED_TRACE(c.want);
    std::string text;
    AppendUtcOffset(text, c.offset, c.colon);
    EXPECT_EQ(text, c.want);
  }
  std::string dt;
  AppendDateTime(dt, WallClockOf(-1));
  EXPECT_EQ(dt, "1969-12-31T23:59:59");
}

TEST(LogTextTest, LevelNamesAndCaller) {
  EXPECT_EQ(LevelName(LogLevel::kDPanic), "dpanic");
  EXPECT_EQ(UpperLevelName(LogLevel::kWarn), "WARN");
  const SourceLocation here = SourceLocation::current();
  std::string caller;
  AppendCaller(caller, here);
  EXPECT_EQ(caller, "core/core_test.cc:" + std::to_string(here.line()));
}

// Appends the character passed as `arg` to `trace`.
std::string trace;
void Mark(void* arg) { trace.push_back(*static_cast<const char*>(arg)); }

TEST(IdleWorkTest, RunsPostedJobsOnceInOrderOnTheirOwnThread) {
  static const char a = 'a', b = 'b', c = 'c', d = 'd', e = 'e';
  trace.clear();
  ASSERT_TRUE(PostIdleWork(Mark, const_cast<char*>(&a)));
  ASSERT_TRUE(PostIdleWork(Mark, const_cast<char*>(&b)));
  // Another thread has a list of its own: it neither runs these nor adds.
  std::thread([] {
    RunIdleWork();
    EXPECT_TRUE(PostIdleWork(Mark, const_cast<char*>(&e)));
    DiscardIdleWork();
  }).join();
  EXPECT_EQ(trace, "");
  RunIdleWork();
  EXPECT_EQ(trace, "ab");
  RunIdleWork();
  EXPECT_EQ(trace, "ab");

  // A job may post more; it runs in the same call. A job that runs the list
  // again runs nothing twice.
  trace.clear();
  ASSERT_TRUE(PostIdleWork(
      [](void*) {
        trace.push_back('x');
        RunIdleWork();
        EXPECT_TRUE(PostIdleWork(Mark, const_cast<char*>(&c)));
      },
      nullptr));
  RunIdleWork();
  EXPECT_EQ(trace, "xc");

  // A full list refuses and keeps what it has; discarded jobs never run.
  trace.clear();
  int posted = 0;
  while (PostIdleWork(Mark, const_cast<char*>(&d))) ++posted;
  EXPECT_GT(posted, 1);
  DiscardIdleWork();
  RunIdleWork();
  EXPECT_EQ(trace, "");
}

}  // namespace
}  // namespace core
