#include "internal/parsers/icao_heading.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/parsers/icao_fields.h"
#include "internal/parsers/whitespace.h"

namespace parsers::icao {
namespace {

constexpr char kSoh = '\x01';
constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsDigit);
}

// Sender or receiver unit and serial number: 1-4 letters, "/", 1-4
// letters, 3 digits. Returns its length at the start of `s`, or 0.
std::size_t MessageNumberLength(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && i < 4 && IsUpper(s[i])) ++i;
  if (i == 0 || i >= s.size() || s[i] != '/') return 0;
  const std::size_t unit = ++i;
  while (i < s.size() && i - unit < 4 && IsUpper(s[i])) ++i;
  if (i == unit) return 0;
  for (int d = 0; d < 3; ++d, ++i) {
    if (i >= s.size() || !IsDigit(s[i])) return 0;
  }
  return i;
}

bool IsEnDash(std::string_view s, std::size_t i) {
  return s.size() - i >= 3 && s[i] == '\xe2' && s[i + 1] == '\x80' &&
         s[i + 2] == '\x93';
}

bool EndsField3(std::string_view s, std::size_t i) {
  if (i >= s.size()) return true;
  const char c = s[i];
  return c == '-' || c == ')' || c == ' ' || c == '\t' || c == '\n' ||
         c == '\r' || IsEnDash(s, i);
}

// A field-3 start right at `pos` that is followed by a hyphen or EN DASH,
// blanks allowed in between.
bool StartsUnbracketedMessage(std::string_view raw, std::size_t pos) {
  const std::optional<Field3> f3 = ReadField3(raw.substr(pos));
  if (!f3) return false;
  std::size_t i = pos + f3->length;
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
  return i < raw.size() && (raw[i] == '-' || IsEnDash(raw, i));
}

}  // namespace

namespace {

// The offset of the first line feed or ETX at or after `from`, else npos:
// the two are looked for together, sixteen bytes at a time where the
// machine allows.
std::size_t FindLineFeedOrEtx(std::string_view s, std::size_t from) {
  const char* const d = s.data();
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(kEtx)))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < s.size(); ++i) {
    if (d[i] == '\n' || d[i] == kEtx) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t OpenEnd(std::string_view raw, std::size_t from) {
  // Line ends and ETX in the order they come: an ETX ends the text, and a
  // line after it does not count. The blanks before "NNNN" are never an
  // ETX, so they need no bound of their own.
  for (std::size_t at = FindLineFeedOrEtx(raw, from);
       at != std::string_view::npos; at = FindLineFeedOrEtx(raw, at + 1)) {
    if (raw[at] == kEtx) return at;
    std::size_t i = at + 1;
    while (i < raw.size() &&
           (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\r')) {
      ++i;
    }
    if (raw.substr(i, 4) == "NNNN") return at + 1;
  }
  return raw.size();
}

std::size_t MessageEnd(std::string_view raw, std::size_t from) {
  const std::size_t open_end = OpenEnd(raw, from);
  // Nearly every message holds no parenthesis of its own: its end is then
  // the first closing one, found without looking at each byte.
  const std::string_view text = raw.substr(from, open_end - from);
  const std::size_t close = text.find(')');
  if (close != std::string_view::npos &&
      text.substr(0, close).find('(') == std::string_view::npos) {
    return from + close;
  }
  int depth = 0;
  for (std::size_t i = from; i < open_end; ++i) {
    if (raw[i] == '(') {
      ++depth;
    } else if (raw[i] == ')' && depth-- == 0) {
      return i;
    }
  }
  return open_end;
}

namespace {

bool IsAddress(std::string_view token) {
  return (token.size() == 7 || token.size() == 8) && IsUpper(token[0]) &&
         std::all_of(token.begin(), token.end(),
                     [](char c) { return IsUpper(c) || IsDigit(c); });
}

bool IsFilingTime(std::string_view token) {
  return token.size() == 6 && AllDigits(token);
}

// The originator address at the start of `token`: its leading letters,
// when there are at least seven.
std::string_view OriginatorIn(std::string_view token) {
  std::size_t n = 0;
  while (n < token.size() && IsUpper(token[n])) ++n;
  return n >= 7 ? token.substr(0, n) : std::string_view();
}

// Keeps one more addressee after the primary address while fewer than
// kMaxAddressees are kept.
void AddAddressee(std::string_view address, HeadingView& h) {
  if (h.secondary_count + 1 >= kMaxAddressees) return;
  h.secondary[h.secondary_count++] = address;
}

// SplitFields, with a shortcut for a line of ASCII bytes alone (nearly
// every heading line), whose only white space is blanks and C0 spaces: the
// fields are cut in one pass, which hands the line to SplitFields at the
// first byte from 0x80 on that it meets.
std::size_t SplitWords(std::string_view line, std::span<std::string_view> out) {
  const auto space = [](char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
  };
  std::size_t count = 0;
  std::size_t i = 0;
  while (count < out.size()) {
    while (i < line.size() && space(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    for (; i < line.size() && !space(line[i]); ++i) {
      if (static_cast<unsigned char>(line[i]) >= 0x80) {
        return SplitFields(line, out);
      }
    }
    out[count++] = line.substr(start, i - start);
  }
  return count;
}

std::string_view NextLine(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest =
      nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

namespace {

// Three letters as one number, so that a type is looked up by comparing
// numbers.
constexpr uint32_t PackType(std::string_view type) {
  return static_cast<uint32_t>(static_cast<unsigned char>(type[0])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(type[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(type[2]));
}

}  // namespace

bool IsMessageType(std::string_view type) {
  static constexpr std::array<std::string_view, 18> kTypes = {
      "ACK", "ACP", "ALR", "ARR", "CDN", "CHG", "CNL", "CPL", "DEP",
      "DLA", "EST", "FPL", "LAM", "RCF", "REJ", "RQP", "RQS", "SPL"};
  static constexpr std::array<uint32_t, kTypes.size()> kPacked = [] {
    std::array<uint32_t, kTypes.size()> packed{};
    for (std::size_t i = 0; i < kTypes.size(); ++i) {
      packed[i] = PackType(kTypes[i]);
    }
    return packed;
  }();
  if (type.size() != 3) return false;
  const uint32_t packed = PackType(type);
  return std::find(kPacked.begin(), kPacked.end(), packed) != kPacked.end();
}

std::optional<Field3> ReadField3(std::string_view text) {
  if (text.size() < 3 || !IsMessageType(text.substr(0, 3))) return {};
  Field3 f3;
  f3.type = text.substr(0, 3);
  std::size_t i = 3;
  if (const std::size_t n = MessageNumberLength(text.substr(i)); n > 0) {
    f3.number = text.substr(i, n);
    i += n;
    if (const std::size_t r = MessageNumberLength(text.substr(i)); r > 0) {
      f3.reference = text.substr(i, r);
      i += r;
    }
  }
  if (!EndsField3(text, i)) return {};
  f3.length = i;
  return f3;
}

std::optional<MessageSpan> FindMessage(std::string_view raw) {
  for (std::size_t open = raw.find('('); open != std::string_view::npos;
       open = raw.find('(', open + 1)) {
    if (!ReadField3(raw.substr(open + 1))) continue;
    return MessageSpan{open + 1, MessageEnd(raw, open + 1), true};
  }
  for (std::size_t line = 0; line < raw.size();) {
    std::size_t i = line;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' ||
                              raw[i] == kSoh || raw[i] == kStx)) {
      ++i;
    }
    if (StartsUnbracketedMessage(raw, i)) {
      return MessageSpan{i, MessageEnd(raw, i), false};
    }
    const std::size_t nl = raw.find('\n', i);
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  return {};
}

HeadingView ReadHeadingView(std::string_view text) {
  HeadingView h;
  bool envelope = false;        // a start line was read
  bool start_pending = false;   // SOH stood alone on its line
  bool after_priority = false;  // the previous line was the priority line
  // The last heading line when it was one address alone, and how many
  // secondary addresses were kept before it: the origin line of a sender
  // that leaves out the filing time looks just like that.
  std::string_view lone_address;
  std::size_t lone_kept_before = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = NextLine(rest);
    bool soh = false;
    while (!line.empty() && (line.front() == kSoh || line.front() == kStx ||
                             line.front() == ' ' || line.front() == '\t')) {
      soh = soh || line.front() == kSoh;
      line.remove_prefix(1);
    }
    line = Trim(line);
    if (line.empty()) {
      if (soh) start_pending = true;
      continue;
    }
    std::array<std::string_view, 9> tok;
    const std::size_t n = SplitWords(line, tok);
    const bool was_after_priority = after_priority;
    after_priority = false;
    const std::string_view was_lone_address = lone_address;
    lone_address = {};

    const bool zczc = line.substr(0, 4) == "ZCZC";
    if (zczc || soh || start_pending) {
      // A new envelope starts: whatever came before was not its heading.
      h = HeadingView();
      envelope = true;
      start_pending = false;
      std::size_t id = 0;
      if (zczc) {
        if (tok[0].size() > 4) {
          tok[0].remove_prefix(4);
        } else {
          id = 1;
        }
      }
      if (id < n) h.message_id = tok[id];
      if (id + 1 < n && AllDigits(tok[id + 1])) h.date_time = tok[id + 1];
      continue;
    }

    // The originator forms: "DDHHMM ORIGINATOR ...", ".ORIGINATOR DDHHMM",
    // and in an airline heading the originator alone.
    if (n >= 2 && IsFilingTime(tok[0]) && !OriginatorIn(tok[1]).empty()) {
      h.originator_date_time = tok[0];
      h.originator = OriginatorIn(tok[1]);
      continue;
    }
    if (line.front() == '.' && tok[0].size() > 1 &&
        IsAddress(tok[0].substr(1))) {
      h.originator = tok[0].substr(1);
      if (n >= 2 && IsFilingTime(tok[1])) h.originator_date_time = tok[1];
      continue;
    }
    // Bit k for an address in tok[k], each token looked at once.
    unsigned address = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (IsAddress(tok[k])) address |= 1u << k;
    }
    const unsigned every = (1u << n) - 1;
    const bool addresses_only = address == every && n < tok.size();
    if (!envelope && was_after_priority && (address & 1) != 0 &&
        (n == 1 || (n == 2 && IsFilingTime(tok[1])))) {
      h.originator = tok[0];
      if (n == 2) h.originator_date_time = tok[1];
      continue;
    }

    const bool priority_line = n >= 2 && tok[0].size() == 2 &&
                               IsUpper(tok[0][0]) && IsUpper(tok[0][1]) &&
                               tok[0] != "AD" && (address | 1) == every;
    if (priority_line && h.priority.empty()) {
      h.priority = tok[0];
      h.primary_address = tok[1];
      h.secondary_count = 0;
      for (std::size_t k = 2; k < n; ++k) AddAddressee(tok[k], h);
      after_priority = true;
      continue;
    }
    if ((priority_line || tok[0] == "AD" || addresses_only) &&
        !h.priority.empty()) {
      if (addresses_only && n == 1) {
        lone_address = tok[0];
        lone_kept_before = h.secondary_count;
      }
      // A continuation line may repeat the priority; "AD" opens the
      // addressees of an airline heading.
      for (std::size_t k = addresses_only ? 0 : 1; k < n; ++k) {
        if ((address >> k & 1) != 0) AddAddressee(tok[k], h);
      }
      continue;
    }
    // Anything else (service text, operators' notes, log prefixes) is not
    // part of the heading.
    lone_address = was_lone_address;
  }
  // The lone address is the originator even when the addressees kept
  // before it left no room for it.
  if (h.originator.empty() && !lone_address.empty()) {
    h.originator = lone_address;
    h.secondary_count = lone_kept_before;
  }
  return h;
}

void HeadingView::SecondaryAddresses(std::string& out) const {
  out.clear();
  for (std::size_t i = 0; i < secondary_count; ++i) {
    out += ' ';
    out.append(secondary[i]);
  }
}

Heading ReadHeading(std::string_view text) {
  const HeadingView v = ReadHeadingView(text);
  Heading h;
  h.message_id.assign(v.message_id);
  h.date_time.assign(v.date_time);
  h.priority.assign(v.priority);
  h.primary_address.assign(v.primary_address);
  v.SecondaryAddresses(h.secondary_addresses);
  h.originator.assign(v.originator);
  h.originator_date_time.assign(v.originator_date_time);
  return h;
}

}  // namespace parsers::icao
