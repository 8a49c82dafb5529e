/*
 * Runs ParseHeader, cleanMessage and Parse on complete telegrams and compares the fields, the
 * returned error and the logged warnings. ParseHeader is driven by a table of envelopes and two
 * megabyte-sized texts; cleanMessage is checked against a reference built on RE2 over random texts
 * and against a few fixed ones; Parse is checked for an envelope failure, a body failure and a
 * success. The tests share one warning log, WarningCapture::Get(). Its contents are compared
 * exactly, so the two fixtures drain it before each test and each table row takes what it caused
 * before the next row runs.
 */
#include "internal/parsers/aviation_parser.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "internal/parsers/constants.h"
#include "internal/parsers/warning_capture_test_util.h"

namespace parsers {
namespace {

using Warnings = std::vector<std::string>;

// A string literal with its NUL bytes.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  // The length comes from the array type, not from a search for a NUL, so embedded NULs survive
  // and only the terminator added by the compiler is dropped. "(DEP-\0-B)\n" is an array of 11
  // characters and gives a string of 10.
  return std::string(text, N - 1);
}

// The envelope fields ParseHeader sets (Content and ReceivedAt aside).
struct Envelope {
  // The order of these members matters: EnvelopeOf and the rows of the case table fill them by
  // position, and since all are strings a swap would still compile.
  std::string MessageID, DateTime, PriorityIndicator, PrimaryAddress,
      SecondaryAddresses, Originator, OriginatorDateTime, Body;
  // The defaulted comparison covers every member, so a field added here is compared without
  // further work, provided EnvelopeOf fills it too.
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Copies the fields in the declaration order of Envelope. ReceivedAt is left out because it
// differs from run to run; the test only checks that it is set.
Envelope EnvelopeOf(const domain::ParsedMessage& m) {
  return {m.MessageID,          m.DateTime,
          m.PriorityIndicator,  m.PrimaryAddress,
          m.SecondaryAddresses, m.Originator,
          m.OriginatorDateTime, m.Body};
}

// GoogleTest finds this operator by argument-dependent lookup and uses it when two envelopes
// differ. PrintToString quotes and escapes the texts, so a stray carriage return or a leading
// blank shows up in the failure output.
std::ostream& operator<<(std::ostream& os, const Envelope& e) {
  return os << "{id=" << testing::PrintToString(e.MessageID)
            << " dt=" << testing::PrintToString(e.DateTime)
            << " pri=" << testing::PrintToString(e.PriorityIndicator)
            << " prim=" << testing::PrintToString(e.PrimaryAddress)
            << " sec=" << testing::PrintToString(e.SecondaryAddresses)
            << " orig=" << testing::PrintToString(e.Originator)
            << " odt=" << testing::PrintToString(e.OriginatorDateTime)
            << " body=" << testing::PrintToString(e.Body) << "}";
}

class ParseHeaderTest : public testing::Test {
 protected:
  // Empties both the captured warnings and the count of openings. Without this, anything logged by
  // an earlier test would be added to the first exact comparison, and the expected count of 1
  // would be wrong.
  void SetUp() override {
    WarningCapture::Get().Take();
    WarningCapture::Get().TakeOpened();
  }
};

// One row of the table. With a non-empty `want_error` the `want` envelope is not looked at,
// because the record must then hold Content and nothing else; `want_warnings` is compared in both
// outcomes, in logging order.
struct HeaderCase {
  std::string name;
  std::string raw;
  Envelope want;
  std::string want_error;  // empty: success
  Warnings want_warnings;
};

TEST_F(ParseHeaderTest, Envelopes) {
  // Used by two rows. As it stands it ends directly after "NNNN" and is accepted; with "\r\n"
  // appended two characters follow the end signal, one more than the envelope allows, and it is
  // refused.
  const std::string crlf_telegram =
      "ZCZC QXA123 141230\r\n\r\nQU KLAXZQZX\r\n.KSFOZOZX 141229\r\n"
      "(CNL-TST123-KSFO-KLAX)\r\nNNNN";
  // Where a row shows both an address and a warning, the line was first tried as an originator
  // line, which logs the warning, and then kept as a secondary address. Each such address is added
  // with a blank in front, which is why the first row expects " EGLLZPZX". The third field of that
  // row's priority line, KJFKZQZX, appears nowhere in the result, since just two fields are read
  // from it.
  const std::vector<HeaderCase> cases = {
      {"address line and a second address on the priority line",
       "ZCZC QXA123 141230\nFF KLAXZQZX KJFKZQZX\nEGLLZPZX\n141229 KSFOZOZX\n"
       "(DEP-TST123-KSFO1225-KLAX)\nNNNN\n",
       {"QXA123", "141230", "FF", "KLAXZQZX", " EGLLZPZX", "KSFOZOZX", "141229",
        "(DEP-TST123-KSFO1225-KLAX)\n"},
       "",
       {"invalid originator line format: EGLLZPZX"}},
      {"dot originator, carriage returns and a blank line",
       crlf_telegram,
       {"QXA123", "141230", "QU", "KLAXZQZX", "", "KSFOZOZX", "141229",
        "(CNL-TST123-KSFO-KLAX)\n"},
       "",
       {}},
      {"carriage return and line feed after the end signal",
       crlf_telegram + "\r\n",
       {},
       "invalid message format: " + crlf_telegram + "\r\n",
       {"invalid message format: " + crlf_telegram + "\r\n"}},
      {"lone dot and BEGIN PART",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n.\nBEGIN PART 01\n"
       "(DLA-TST123-KSFO1300-KLAX)\nNNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "", "",
        "BEGIN PART 01\n(DLA-TST123-KSFO1300-KLAX)\n"},
       "",
       {}},
      {"no envelope",
       "hello",
       {},
       "invalid message format: hello",
       {"invalid message format: hello"}},
      {"empty text",
       "",
       {},
       "invalid message format: ",
       {"invalid message format: "}},
      {"start line with two fields",
       "ZCZC QXA123\nFF KLAXZQZX\n(DEP-A-B)\nNNNN",
       {},
       "invalid start indicator line format: ZCZC QXA123",
       {"invalid start indicator line format: ZCZC QXA123"}},
      {"start line error keeps its carriage return",
       "ZCZC QXA123\r\nFF KLAXZQZX\r\n(DEP-A-B)\r\nNNNN",
       {},
       "invalid start indicator line format: ZCZC QXA123\r",
       {"invalid start indicator line format: ZCZC QXA123\r"}},
      {"priority line with one field",
       "ZCZC QXA123 141230\nFF\n(DEP-A-B)\nNNNN",
       {"QXA123", "141230", "", "", "", "", "", "(DEP-A-B)\n"},
       "",
       {"invalid priority and primary address line format: FF"}},
      {"text in front of ZCZC",
       "garbage line\nmore\nxZCZC QXA123 141230\nFF KLAXZQZX\n(DEP-A-B)\nNNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "", "", "(DEP-A-B)\n"},
       "",
       {}},
      {"one character after NNNN",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n(DEP-A-B)\nNNNNX",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "", "", "(DEP-A-B)\n"},
       "",
       {}},
      {"many line feeds after NNNN",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n(DEP-A-B)\nNNNN\n\n\n\n",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "", "", "(DEP-A-B)\n"},
       "",
       {}},
      {"blank and line feed after NNNN",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n(DEP-A-B)\nNNNN \n",
       {},
       "invalid message format: ZCZC QXA123 141230\nFF KLAXZQZX\n(DEP-A-B)\n"
       "NNNN \n",
       {"invalid message format: ZCZC QXA123 141230\nFF KLAXZQZX\n"
        "(DEP-A-B)\nNNNN \n"}},
      {"blank and white-space lines everywhere are dropped",
       "ZCZC QXA123 141230\n\n  \t\nFF KLAXZQZX\n \n141229 KSFOZOZX\n\n"
       "(FPL-ABC123-IS\n\n\n   \n-ZZAA0800)\n\n\nNNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "KSFOZOZX", "141229",
        "(FPL-ABC123-IS\n-ZZAA0800)\n"},
       "",
       {}},
      {"two blanks before the originator make an address line",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n141229  KSFOZOZX\n(DEP-A-B)\nNNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", " 141229  KSFOZOZX", "", "",
        "(DEP-A-B)\n"},
       "",
       {"invalid originator line format: 141229  KSFOZOZX"}},
      {"tab between date-time group and originator",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n141229\tKSFOZOZX\n(DEP-A-B)\nNNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "KSFOZOZX", "141229",
        "(DEP-A-B)\n"},
       "",
       {}},
      {"digits after the originator address",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n141229 KSFOZOZX1\n(DEP-A-B)\nNNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "KSFOZOZX", "141229",
        "(DEP-A-B)\n"},
       "",
       {}},
      {"later originator replaces earlier; after body start it is text",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n141229 KSFOZOZX\n141300 EGLLZPZX\n"
       "(DEP-A-B)\n141400 LFPGZPZX\nNNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "EGLLZPZX", "141300",
        "(DEP-A-B)\n141400 LFPGZPZX\n"},
       "",
       {}},
      {"dot line with one field ends the header",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n141229 KSFOZOZX\n.EGLLZPZX\n"
       "EXTRA LINE\nNNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "KSFOZOZX", "141229",
        "EXTRA LINE\n"},
       "",
       {}},
      {"first body line holding NNNN is dropped",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n(DEP-A-B)NNNN\nLATER\nNNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "", "", "LATER\n"},
       "",
       {}},
      {"header that never ends",
       "ZCZC QXA123 141230\nFF KLAXZQZX\nEGLLZPZX\nNNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", " EGLLZPZX", "", "", ""},
       "",
       {"invalid originator line format: EGLLZPZX"}},
      {"further fields on start and priority lines are ignored",
       "ZCZC QXA123 141230 EXTRA\nFF KLAXZQZX MORE\n(DEP-A-B)\nNNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "", "", "(DEP-A-B)\n"},
       "",
       {}},
      {"nothing between priority line and NNNN",
       "ZCZC QXA123 141230\nFF KLAXZQZX\nNNNN",
       {},
       "invalid message format: ZCZC QXA123 141230\nFF KLAXZQZX\nNNNN",
       {"invalid message format: ZCZC QXA123 141230\nFF KLAXZQZX\nNNNN"}},
      {"Unicode white space splits and trims",
       "ZCZC\u00a0QXA123\u3000141230\nFF\u2003KLAXZQZX\n\u0085(DEP-A-B)\u00a0\n"
       "NNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "", "", "(DEP-A-B)\n"},
       "",
       {}},
      {"stray byte between ZCZC and NNNN",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n141229 KSFOZOZX\n(DEP-\xff-B)\nNNNN",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "KSFOZOZX", "141229",
        "(DEP-\xff-B)\n"},
       "",
       {}},
      {"stray bytes count one character each",
       "\xfeZCZC QXA123 141230\nFF KLAXZQZX\n(DEP-A-B)\nNNNN\xff",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "", "", "(DEP-A-B)\n"},
       "",
       {}},
      {"two stray bytes after NNNN are two characters",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n(DEP-A-B)\nNNNN\xff\xff",
       {},
       "invalid message format: ZCZC QXA123 141230\nFF KLAXZQZX\n(DEP-A-B)\n"
       "NNNN\xff\xff",
       // The log's JSON form shows each stray byte as U+FFFD.
       {"invalid message format: ZCZC QXA123 141230\nFF KLAXZQZX\n"
        "(DEP-A-B)\nNNNN\ufffd\ufffd"}},
      {"a two-byte character after NNNN is one character",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n(DEP-A-B)\nNNNN\u00e9",
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "", "", "(DEP-A-B)\n"},
       "",
       {}},
      {"NUL bytes",
       Bytes("ZCZC QXA123 141230\nFF KLAXZQZX\n(DEP-\0-B)\nNNNN\0"),
       {"QXA123", "141230", "FF", "KLAXZQZX", "", "", "",
        Bytes("(DEP-\0-B)\n")},
       "",
       {}},
  };
  // The rows share the log but not the record: `got` is new for each row, and both Take calls run
  // before the assertions that can leave the test.
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    domain::ParsedMessage got;
    // A value ParseHeader does not produce itself. Finding it empty afterwards shows that `out` is
    // overwritten as a whole and not just field by field.
    got.Comments = "left over";
    core::Status status = ParseHeader(c.raw, got, WarningCapture::Get());
    EXPECT_EQ(WarningCapture::Get().Take(), c.want_warnings);
    // The log is opened once per telegram, warnings or not.
    EXPECT_EQ(WarningCapture::Get().TakeOpened(), 1);
    // Content must be the text as received, with its blank lines, carriage returns and stray
    // bytes, even when the envelope is refused.
    EXPECT_EQ(got.Content, c.raw);
    EXPECT_EQ(got.Comments, "");
    if (c.want_error.empty()) {
      // A failed ASSERT leaves the whole test, so the rows after it are not run; a failed EXPECT
      // lets them go on.
      ASSERT_TRUE(status) << status.error().Message();
      EXPECT_EQ(EnvelopeOf(got), c.want);
      EXPECT_FALSE(got.ReceivedAt.IsZero());
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Message(), c.want_error);
      // Comparing the complete record, not an Envelope, also catches a ReceivedAt or a half-read
      // field left behind. This matters for the start line errors, where the text did pass as an
      // envelope before the failure.
      domain::ParsedMessage only_content = domain::NewParsedMessage();
      only_content.Content = c.raw;
      EXPECT_EQ(got, only_content);
    }
  }
}

// A megabyte of body and a megabyte without envelope are handled like any
// other telegram.
TEST_F(ParseHeaderTest, LargeTexts) {
  // The line is 23 bytes long, so the loop stops after 45591 lines with 1048593 bytes, the first
  // multiple of 23 that reaches 1 << 20.
  std::string body;
  while (body.size() < (1 << 20)) body += "-PNT DCT PNT2 DCT PNT3\n";
  // The line with "(FPL-" starts the body, so the lines added after it are body text and must come
  // back unchanged. The line feed behind "NNNN" is the one character allowed there.
  const std::string raw =
      "ZCZC QXA123 141230\nFF KLAXZQZX\n(FPL-ABC123-IS\n" + body + "NNNN\n";
  domain::ParsedMessage got;
  ASSERT_TRUE(ParseHeader(raw, got, WarningCapture::Get()));
  EXPECT_EQ(got.Body, "(FPL-ABC123-IS\n" + body);
  EXPECT_TRUE(WarningCapture::Get().Take().empty());

  // With no "C" in it the text cannot hold "ZCZC", however many bytes look like its beginning. The
  // warning is expected to quote the whole megabyte without shortening it.
  const std::string junk(1 << 20, 'Z');
  EXPECT_FALSE(ParseHeader(junk, got, WarningCapture::Get()));
  EXPECT_EQ(WarningCapture::Get().Take(),
            Warnings{"invalid message format: " + junk});
}

// cleanMessage must give what RE2 gives when it is asked for the groups of
// bodyOnly on the text with U+FFFD for every stray byte, after removing
// blank lines with RE2's own global replace.
std::string ReferenceClean(std::string text) {
  // RE2 works on UTF-8 here, so the stray byte has to be made valid first. 0xFF is the one invalid
  // byte this handles, which is enough for the alphabet below; a new kind of stray byte there
  // would need its own replacement here.
  std::string valid;
  for (char c : text) {
    if (c == '\xff') {
      valid += "\xef\xbf\xbd";
    } else {
      valid += c;
    }
  }
  // `\s*` can run over several lines, but `$` must hold where it stops, so the line feed in front
  // of the next text line remains. "A\n\n\nB" loses its middle line feed and becomes "A\n\nB".
  RE2 empty_line(R"((?m)^\s*$)");
  RE2::GlobalReplace(&valid, empty_line, "");
  std::string collapsed;
  // Halves the pairs of line feeds that the replacement leaves, from left to right: on a pair the
  // first is skipped and the second copied. "A\n\nB" becomes "A\nB".
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i] == '\n' && i + 1 < valid.size() && valid[i + 1] == '\n') {
      ++i;
    }
    collapsed += valid[i];
  }
  // `$` means the end of the text because `(?m)` is absent here. The greedy star therefore runs to
  // the last "NNNN" that has at most one character after it, and an earlier "NNNN" stays inside
  // group 2.
  RE2 body_only(R"((.|\n)?(ZCZC(.|\n)*)NNNN(.|\n)?$)");
  // Slot 0 is the whole match, slot 1 the optional character in front and slot 2 the text from
  // "ZCZC" up to the end signal.
  re2::StringPiece groups[3];
  if (!body_only.Match(collapsed, 0, collapsed.size(), RE2::UNANCHORED, groups,
                       3)) {
    return "";
  }
  std::string out(groups[2].data(), groups[2].size());
  // The line feed that separated the last line from "NNNN" belongs to group 2 and is removed:
  // "ZCZC A\nB\nNNNN" gives "ZCZC A\nB". Just one is removed, and a carriage return before it
  // stays.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(CleanMessageTest, AgreesWithRe2Groups) {
  // The pieces are parts of the two signals, white space and characters of one and two bytes. The
  // line feed is listed twice to make blank lines more frequent.
  const std::vector<std::string> alphabet = {"Z", "C",  "N", "\n",     "\n",
                                             " ", "\r", "x", "\u00e9", "\xff"};
  // The fixed seed makes a run repeatable with the same standard library, so a failing text can be
  // produced again.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 16);
  int matched = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    // Seed most texts with an envelope so that both outcomes occur often.
    if (i % 2 == 0) text = "ZCZC";
    for (int n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
    // Together with the seeding above, every sixth text, 5000 in all, has both signals in the
    // right order.
    if (i % 3 == 0) text += "NNNN";
    // Integer division turns 0 to 16 into 0, 1 or 2 pieces, which puts the texts on both sides of
    // the limit of one character after "NNNN".
    for (int n = length(rng) / 6; n > 0; --n) text += alphabet[pick(rng)];
    std::string got = cleanMessage(text);
    // cleanMessage returns stray bytes as they came, whereas the reference returns U+FFFD for
    // them, so the result is converted the same way before the two are compared.
    std::string got_valid;
    for (char c : got)
      got_valid += c == '\xff' ? "\xef\xbf\xbd" : std::string(1, c);
    ASSERT_EQ(got_valid, ReferenceClean(text))
        << "text: " << testing::PrintToString(text);
    if (!got.empty()) ++matched;
  }
  // Guards the generator: if nearly all results were empty, agreement would prove little. The
  // texts with both signals and at most one piece behind them are about 12/17 of 5000, some 3500,
  // well above the bound.
  EXPECT_GT(matched, 1000);
}

// Fixed texts for the rules that are easy to break: collapsing line feeds, keeping carriage
// returns, choosing the last end signal, and giving the empty text when there is no end signal.
TEST(CleanMessageTest, Cases) {
  struct Case {
    std::string name, input, want;
  };
  const std::vector<Case> cases = {
      {"three line feeds collapse after blank removal", "ZCZC A\n\n\nB\nNNNN",
       "ZCZC A\nB"},
      {"trailing carriage return of a line stays", "ZCZC A\r\nB\r\nNNNN",
       "ZCZC A\r\nB\r"},
      {"last NNNN wins", "ZCZC A\nNNNN\nB\nNNNN", "ZCZC A\nNNNN\nB"},
      {"no end signal", "ZCZC A\nB", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanMessage(c.input), c.want);
  }
}

class ParseTest : public testing::Test {
 protected:
  // The same draining as in ParseHeaderTest, needed because Parse logs to the same capture.
  void SetUp() override {
    WarningCapture::Get().Take();
    WarningCapture::Get().TakeOpened();
  }
};

TEST_F(ParseTest, EnvelopeFailureKeepsOnlyContent) {
  domain::ParsedMessage got = Parse("hello", WarningCapture::Get());
  // Built with NewParsedMessage and not by hand, so that the comparison follows the defaults of a
  // new record.
  domain::ParsedMessage want = domain::NewParsedMessage();
  want.Content = "hello";
  EXPECT_EQ(got, want);
  // A zero ParsedAt marks a telegram whose envelope was refused; after a body failure the time is
  // set.
  EXPECT_TRUE(got.ParsedAt.IsZero());
  EXPECT_EQ(WarningCapture::Get().Take(),
            Warnings{"invalid message format: hello"});
}

TEST_F(ParseTest, BodyFailureKeepsEnvelopeAndComment) {
  struct Case {
    std::string name, raw, want_category, want_comments;
  };
  // The rows cover a body with no readable type, a body that is empty, and a type that can be read
  // but has no patterns. The last one also expects an empty category, because the body parser sets
  // it from a pattern match and not from the type it looked up.
  const std::vector<Case> cases = {
      {"body without message type",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n141229 KSFOZOZX\n(hello)\nNNNN", "",
       "no category found in body text"},
      {"empty body", "ZCZC QXA123 141230\nFF KLAXZQZX\n141229 KSFOZOZX\nNNNN",
       "", "no category found in body text"},
      {"unknown message type",
       "ZCZC QXA123 141230\nFF KLAXZQZX\n(CHG-ABC123-ZZAA-ZZBB)\nNNNN", "",
       "no matching pattern found for body: (CHG-ABC123-ZZAA-ZZBB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::ParsedMessage got = Parse(c.raw, WarningCapture::Get());
    EXPECT_FALSE(got.Parsed);
    EXPECT_EQ(got.Category, c.want_category);
    EXPECT_EQ(got.Comments, c.want_comments);
    EXPECT_EQ(got.MessageID, "QXA123");
    EXPECT_EQ(got.Content, c.raw);
    EXPECT_FALSE(got.ReceivedAt.IsZero());
    // Both times are set although the body failed, which tells this outcome from an envelope
    // failure.
    EXPECT_FALSE(got.ParsedAt.IsZero());
    EXPECT_FALSE(domain::HasBody(got.BodyData));
    EXPECT_EQ(got.Uuid, "");
  }
  // The warnings are not part of this test; taking them leaves the shared capture empty.
  WarningCapture::Get().Take();
}

TEST_F(ParseTest, ParsedTelegram) {
  const std::string raw =
      "ZCZC QXA123 141230\nFF KLAXZQZX\n141229 KSFOZOZX\n"
      "(ARR-ABC123/A1234-ZZAA-ZZBB0955)\nNNNN\n";
  // The same text is parsed twice because a Uuid derived from the content would pass the format
  // check but would be equal in both records.
  domain::ParsedMessage first = Parse(raw, WarningCapture::Get());
  domain::ParsedMessage second = Parse(raw, WarningCapture::Get());
  ASSERT_TRUE(first.Parsed);
  EXPECT_EQ(first.Category, "ARR");
  EXPECT_EQ(first.Comments, "");
  // Has to be an ASSERT: std::get on the next line throws when the variant holds another record.
  ASSERT_TRUE(std::holds_alternative<domain::ARR>(first.BodyData));
  EXPECT_EQ(std::get<domain::ARR>(first.BodyData).ArrivalTime, "0955");
  EXPECT_FALSE(first.ParsedAt.IsZero());
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits of a random UUID. The letters must be lower case.
  const RE2 uuid_v4(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(RE2::FullMatch(first.Uuid, uuid_v4)) << first.Uuid;
  EXPECT_TRUE(RE2::FullMatch(second.Uuid, uuid_v4)) << second.Uuid;
  EXPECT_NE(first.Uuid, second.Uuid);
  EXPECT_TRUE(WarningCapture::Get().Take().empty());
}

}  // namespace
}  // namespace parsers
