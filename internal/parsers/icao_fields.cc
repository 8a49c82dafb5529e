/*
 * Checks message fields one at a time by walking their characters, without regular expressions. A
 * ReadN function first turns away empty input, then cuts the field at a slash or with FirstWord,
 * and reports through Checks, which keeps only the first failure and returns false so that the
 * call can be returned directly. Fields 13, 16 and 17 share ReadAerodromeTime and add their own
 * rules on the time and the rest. Parts handed out are views into the caller's text, which must
 * outlive them.
 */
#include "internal/parsers/icao_fields.h"

namespace parsers::icao {

bool Digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool IsAerodrome(std::string_view s) {
  return s.size() == 4 && IsUpper(s[0]) && IsUpper(s[1]) && IsUpper(s[2]) &&
         IsUpper(s[3]);
}

std::size_t LeadingUpper(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && IsUpper(s[n])) ++n;
  return n;
}

// Text that starts with a blank gives an empty first word, so callers pass trimmed text. The rest
// comes back trimmed and can be fed straight in again, as Read16 does.
std::pair<std::string_view, std::string_view> FirstWord(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !IsBlank(s[i])) ++i;
  return {s.substr(0, i), Trim(s.substr(i))};
}

bool Read7(std::string_view s, Checks& c, Field7& out) {
  if (s.empty()) return c.Missing(7, "aircraft identification");
  const std::size_t slash = s.find('/');
  // Without a slash the find result is npos, and substr then takes the whole field.
  const std::string_view id = s.substr(0, slash);
  bool good = !id.empty() && id.size() <= 7;
  for (char ch : id) good = good && IsAlnum(ch);
  if (!good) return c.Malformed(7, id, "aircraft identification");
  // Set before the SSR part is checked, so `out` may be half filled when the result is false.
  out.id = id;
  if (slash != std::string_view::npos) {
    const std::string_view ssr = s.substr(slash + 1);
    // The leading letter is optional: "A1234" and "1234" both leave "1234" to check, while out.ssr
    // keeps the letter.
    const std::string_view code =
        !ssr.empty() && IsUpper(ssr[0]) ? ssr.substr(1) : ssr;
    if (!Digits(code, 4)) return c.Malformed(7, ssr, "SSR mode and code");
    out.ssr = ssr;
  }
  return true;
}

bool Read8(std::string_view s, Checks& c) {
  if (s.empty()) return c.Missing(8, "flight rules and type of flight");
  const auto rules = std::string_view("IVYZ");
  const auto types = std::string_view("SNGMX");
  // The size test comes first because it guards s[1]: "I" and "IS" pass, "ISX" does not.
  const bool good =
      (s.size() == 1 || s.size() == 2) &&
      rules.find(s[0]) != std::string_view::npos &&
      (s.size() == 1 || types.find(s[1]) != std::string_view::npos);
  return good || c.Malformed(8, s, "flight rules and type of flight");
}

bool Read9(std::string_view s, Checks& c) {
  if (s.empty()) return c.Missing(9, "type of aircraft");
  std::size_t i = 0;
  while (i < s.size() && i < 2 && IsDigit(s[i])) ++i;
  // The type starts after an optional count of up to two digits. In "2FK70/M" it starts at 1 and
  // ends at 5, leaving exactly "/M".
  const std::size_t type = i;
  if (i < s.size() && IsUpper(s[i])) ++i;
  while (i < s.size() && IsAlnum(s[i]) && i - type < 4) ++i;
  // The length tests come before the indexing and keep s[type], s[i] and s[i + 1] in range.
  const bool good =
      i - type >= 2 && IsUpper(s[type]) && i + 2 == s.size() && s[i] == '/' &&
      std::string_view("LMHJ").find(s[i + 1]) != std::string_view::npos;
  return good ||
         c.Malformed(9, s, "aircraft type and wake turbulence category");
}

bool Read10(std::string_view s, Checks& c) {
  if (s.empty()) return c.Missing(10, "equipment");
  const std::size_t slash = s.find('/');
  bool good = slash != std::string_view::npos && slash > 0;
  for (std::size_t i = 0; good && i < s.size(); ++i) {
    // A second slash fails here, since only the first one is exempt.
    good = i == slash || IsAlnum(s[i]);
  }
  return good || c.Malformed(10, s, "equipment and capabilities");
}

// "EGLL1400", "EGLL" or "EGLL1400 MORE": the aerodrome, the time when
// given, and the rest.
bool ReadAerodromeTime(int field, std::string_view s, Checks& c,
                       AerodromeTime& out) {
  const auto [word, rest] = FirstWord(s);
  // All leading capitals are taken, not just four, so "EGLLX1400" fails as "EGLLX" instead of
  // leaving "X1400" as a time.
  const std::size_t n = LeadingUpper(word);
  const std::string_view ad = word.substr(0, n);
  if (!IsAerodrome(ad)) {
    return c.Malformed(field, ad.empty() ? word : ad, "aerodrome");
  }
  const std::string_view time = word.substr(n);
  if (!time.empty() && !Digits(time, 4)) {
    return c.Malformed(field, time, "time");
  }
  out = {ad, time, rest};
  return true;
}

bool Read13(std::string_view s, Checks& c, AerodromeTime& out) {
  if (s.empty()) return c.Missing(13, "departure aerodrome");
  if (!ReadAerodromeTime(13, s, c, out)) return false;
  if (!out.rest.empty()) return c.Malformed(13, s, "aerodrome and time");
  return true;
}

bool IsSpeedAndLevel(std::string_view s) {
  // Length of the speed part with its letter: 5 splits "N0450F310" into "N0450" and "F310", 4
  // splits "M082F390" into "M082" and "F390".
  std::size_t speed = 0;
  if (!s.empty() && (s[0] == 'N' || s[0] == 'K')) {
    speed = 5;
  } else if (!s.empty() && s[0] == 'M') {
    speed = 4;
  }
  // Requiring more than `speed` characters also keeps level[0] valid below.
  if (speed == 0 || s.size() <= speed ||
      !Digits(s.substr(1, speed - 1), speed - 1)) {
    return false;
  }
  const std::string_view level = s.substr(speed);
  if (level == "VFR") return true;
  switch (level[0]) {
    case 'F':
    case 'A':
      return Digits(level.substr(1), 3);
    case 'S':
    case 'M':
      return Digits(level.substr(1), 4);
    default:
      return false;
  }
}

bool Read15(std::string_view s, Checks& c, Field15& out) {
  if (s.empty()) return c.Missing(15, "cruising speed, level and route");
  const auto [first, route] = FirstWord(s);
  if (!IsSpeedAndLevel(first)) {
    return c.Malformed(15, first, "cruising speed and level");
  }
  // The route is passed on unchecked and may be empty.
  out = {first, route};
  return true;
}

// Field 16: the destination, its time (required in a flight plan) and, in a
// flight plan, up to two alternates.
bool Read16(std::string_view s, bool flight_plan, Checks& c,
            AerodromeTime& out) {
  if (s.empty()) return c.Missing(16, "destination aerodrome");
  if (!ReadAerodromeTime(16, s, c, out)) return false;
  if (flight_plan && out.time.empty()) {
    return c.Missing(16, "total estimated elapsed time");
  }
  // Each pass takes one word off the front, and an empty word fails IsAerodrome, so the loop ends.
  for (std::string_view rest = out.rest; !rest.empty();) {
    const auto [word, more] = FirstWord(rest);
    if (!IsAerodrome(word)) return c.Malformed(16, word, "aerodrome");
    rest = more;
  }
  return true;
}

bool Read17(std::string_view s, Checks& c, Field17& out) {
  if (s.empty()) return c.Missing(17, "arrival aerodrome");
  // Read into a local first, so `out` stays untouched unless the time is present too.
  AerodromeTime at;
  if (!ReadAerodromeTime(17, s, c, at)) return false;
  if (at.time.empty()) return c.Missing(17, "time of arrival");
  out = {at.aerodrome, at.time, at.rest};
  return true;
}

// "9/B738/M": one or two digits, a slash, the new content.
bool IsAmendmentStart(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && i < 2 && IsDigit(s[i])) ++i;
  // A third digit fails: "123/" stops at index 2, which holds no slash.
  return i > 0 && i < s.size() && s[i] == '/';
}

// Field 19 items begin with one of these letters and a slash.
bool IsSupplementaryStart(std::string_view s) {
  return s.size() >= 2 && s[1] == '/' &&
         std::string_view("EPRSJDANC").find(s[0]) != std::string_view::npos;
}

}  // namespace parsers::icao
