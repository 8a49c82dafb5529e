#ifndef INTERNAL_PARSERS_ICAO_FIELDS_H_
#define INTERNAL_PARSERS_ICAO_FIELDS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/parsers/whitespace.h"

// The pieces the field-reading profile takes a message apart with: the
// runs between field separators, and one small anchored check per field
// that reports the first failure in the words the senders' manuals use.
namespace parsers::icao {

inline bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsAlnum(char c) { return IsUpper(c) || IsDigit(c); }
inline bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\t'; }

// TrimSpace, with a shortcut for the common case: ASCII white space (a
// field's line feeds) goes first, and text that then starts and ends with a
// printable ASCII byte has no white space left at either end (the UTF-8
// form of every other white-space character ends in a byte from 0x80 on).
inline std::string_view Trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  const auto plain = [](char c) {
    return static_cast<unsigned char>(c) > ' ' &&
           static_cast<unsigned char>(c) < 0x80;
  };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  return TrimSpace(s);
}

// True when `s` is exactly `n` ASCII digits.
bool Digits(std::string_view s, std::size_t n);
// Four capitals: a location indicator ("EGLL", "ZZZZ", "AFIL").
bool IsAerodrome(std::string_view s);
// The number of capitals at the start of `s`.
std::size_t LeadingUpper(std::string_view s);
// Splits `s` at its first run of white space: the first word and the
// trimmed rest.
std::pair<std::string_view, std::string_view> FirstWord(std::string_view s);

// The fields of one message: the runs between hyphens and EN DASHes, as
// views into the message text, which must outlive it. Which runs make up
// one field (free text may hold hyphens) is the reader's decision.
class Fields {
 public:
  explicit Fields(std::string_view text) : text_(text) {
    bounds_.reserve(16);
    std::size_t begin = 0;
    // Hyphens are found with find; an EN DASH (E2 80 93) only where the
    // text holds a byte E2 at all.
    std::size_t dash = text.find('\xe2');
    for (std::size_t i = text.find('-');;) {
      while (dash < i && !IsEnDashAt(text, dash)) {
        dash = text.find('\xe2', dash + 1);
      }
      if (dash < i) {
        bounds_.emplace_back(begin, dash);
        begin = dash + 3;
        dash = text.find('\xe2', begin);
        if (i < begin) i = text.find('-', begin);
        continue;
      }
      if (i == std::string_view::npos) break;
      bounds_.emplace_back(begin, i);
      begin = i + 1;
      i = text.find('-', begin);
    }
    bounds_.emplace_back(begin, text.size());
  }

  std::size_t size() const { return bounds_.size(); }
  // Cuts run `i` in two at `at`, an offset into the text inside the run.
  void Split(std::size_t i, std::size_t at) {
    bounds_.insert(bounds_.begin() + i + 1, {at, bounds_[i].second});
    bounds_[i].second = at;
  }
  std::size_t OffsetOf(std::string_view part) const {
    return part.data() - text_.data();
  }
  // Run `i`, trimmed; empty past the end.
  std::string_view At(std::size_t i) const {
    if (i >= bounds_.size()) return {};
    return Trim(
        text_.substr(bounds_[i].first, bounds_[i].second - bounds_[i].first));
  }
  // Runs [i, j) with the separators between them, trimmed.
  std::string_view Join(std::size_t i, std::size_t j) const {
    if (i >= j || i >= bounds_.size()) return {};
    const std::size_t b = bounds_[i].first;
    return Trim(text_.substr(b, bounds_[j - 1].second - b));
  }

 private:
  static bool IsEnDashAt(std::string_view text, std::size_t i) {
    return text.size() - i >= 3 && text[i + 1] == '\x80' &&
           text[i + 2] == '\x93';
  }

  std::string_view text_;
  std::vector<std::pair<std::size_t, std::size_t>> bounds_;
};

// Collects the first failure of a message's checks.
class Checks {
 public:
  bool ok() const { return error_.empty(); }
  std::string& error() { return error_; }

  bool Missing(int field, std::string_view name) {
    if (ok()) {
      error_ = "field " + std::to_string(field) + " (";
      error_.append(name);
      error_ += ") missing";
    }
    return false;
  }
  bool Malformed(int field, std::string_view text, std::string_view what) {
    if (ok()) {
      error_ = "field " + std::to_string(field) + ": \"";
      error_.append(text);
      error_ += "\" is no ";
      error_.append(what);
    }
    return false;
  }

 private:
  std::string error_;
};

// Each ReadN checks field N (given trimmed, empty when absent), fills its
// parts on success and records the first failure in `c` otherwise.

struct Field7 {
  std::string_view id;
  std::string_view ssr;
};

bool Read7(std::string_view s, Checks& c, Field7& out);

bool Read8(std::string_view s, Checks& c);

bool Read9(std::string_view s, Checks& c);

bool Read10(std::string_view s, Checks& c);

struct AerodromeTime {
  std::string_view aerodrome;
  std::string_view time;
  std::string_view rest;  // what follows the first word, trimmed
};

// "EGLL1400", "EGLL" or "EGLL1400 MORE": the aerodrome, the time when
// given, and the rest.
bool ReadAerodromeTime(int field, std::string_view s, Checks& c,
                       AerodromeTime& out);

bool Read13(std::string_view s, Checks& c, AerodromeTime& out);

struct Field15 {
  std::string_view speed_and_level;
  std::string_view route;
};

// A cruising speed directly followed by a cruising level: "N0450F310",
// "M082F390", "K0830S1130", "N0100VFR".
bool IsSpeedAndLevel(std::string_view s);

bool Read15(std::string_view s, Checks& c, Field15& out);

// Field 16: the destination, its time (required in a flight plan) and, in a
// flight plan, up to two alternates.
bool Read16(std::string_view s, bool flight_plan, Checks& c,
            AerodromeTime& out);

struct Field17 {
  std::string_view aerodrome;
  std::string_view time;
  std::string_view name;
};

bool Read17(std::string_view s, Checks& c, Field17& out);

// "9/B738/M": one or two digits, a slash, the new content.
bool IsAmendmentStart(std::string_view s);

// Field 19 items begin with one of these letters and a slash.
bool IsSupplementaryStart(std::string_view s);

}  // namespace parsers::icao

#endif  // INTERNAL_PARSERS_ICAO_FIELDS_H_
