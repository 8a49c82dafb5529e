#include "internal/infra/postgres/conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace postgres {
namespace {

// Where libpq may cut a malformed password: an unencoded "@", "/" or ":"
// in a URL, a blank or a backslash in a keyword/value string.
constexpr std::string_view kPieceSeparators = "@/: \t\n\r\\";

struct ConninfoOptionsDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using ConninfoOptionsPtr =
    std::unique_ptr<PQconninfoOption, ConninfoOptionsDeleter>;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

bool IsUrlForm(std::string_view s) {
  return s.starts_with("postgresql://") || s.starts_with("postgres://");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
        HexValue(s[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One keyword=value pair of a keyword/value connection string.
struct Pair {
  std::string_view key;
  std::string_view raw;  // the pair as written, key to end of value
  std::string value;     // quotes and backslash escapes resolved
};

// Splits a keyword/value string the way libpq reads it: keyword, optional
// blanks, "=", optional blanks, then a value that is either single-quoted or
// runs to the next blank, with backslash escaping the next character.
// Returns false when the string is malformed.
bool SplitPairs(std::string_view s, std::vector<Pair>& out) {
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size()) return true;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i]) && s[i] != '=') ++i;
    Pair pair;
    pair.key = s.substr(start, i - start);
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size() || s[i] != '=') return false;
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          pair.value.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          pair.value.push_back(s[i++]);
        }
      }
      if (!closed) return false;
    } else {
      while (i < s.size() && !IsSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          pair.value.push_back(s[i + 1]);
          i += 2;
        } else {
          pair.value.push_back(s[i++]);
        }
      }
    }
    pair.raw = s.substr(start, i - start);
    out.push_back(std::move(pair));
  }
}

using Span = core::SecretMask::Span;

bool IsKeywordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// A keyword/value string starts with a keyword and "="; anything else is
// taken for a URL, well formed or not ("postgress://", "postgres//...").
bool LooksLikeKeywordForm(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  const size_t start = i;
  while (i < s.size() && IsKeywordChar(s[i])) ++i;
  if (i == start) return false;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i < s.size() && s[i] == '=';
}

// True for the names of libpq's connection options ("dbname", "sslmode").
bool IsConnectionKeyword(std::string_view word) {
  static const std::vector<std::string> keywords = [] {
    std::vector<std::string> out;
    ConninfoOptionsPtr defaults(PQconndefaults());
    if (defaults) {
      for (PQconninfoOption* o = defaults.get(); o->keyword != nullptr; ++o) {
        out.emplace_back(o->keyword);
      }
    }
    return out;
  }();
  return std::find(keywords.begin(), keywords.end(), word) != keywords.end();
}

// The password in the user information of a URL, found without relying on
// the URL being well formed: between the first ":" of the user information
// and the last "@" before the query.
void UrlPasswordSpans(std::string_view conn, std::vector<Span>& out) {
  const std::string_view pre = conn.substr(0, conn.find('?'));
  const size_t at = pre.rfind('@');
  if (at != std::string_view::npos) {
    size_t start = 0;
    const size_t scheme_end = pre.find("://");
    if (scheme_end != std::string_view::npos && scheme_end < at) {
      start = scheme_end + 3;
    } else {
      // No "://": the user information begins after the last "/" before
      // its ":" ("postgres//user:pw@host").
      const size_t colon = pre.find(':');
      if (colon < at) {
        const size_t slash = pre.rfind('/', colon);
        if (slash != std::string_view::npos) start = slash + 1;
      }
    }
    const size_t colon = pre.find(':', start);
    if (colon != std::string_view::npos && colon < at) {
      out.push_back({colon + 1, at - colon - 1});
    }
  }
  // libpq itself ends the user information at the first "@" in front of
  // any "/" (a "?" does not end it), so the password it reads, and may echo,
  // can be another text than the one above.
  const size_t scheme_end = conn.find("://");
  if (scheme_end != std::string_view::npos) {
    const size_t start = scheme_end + 3;
    const size_t stop = conn.find_first_of("@/", start);
    const size_t colon = conn.find(':', start);
    if (stop != std::string_view::npos && conn[stop] == '@' && colon < stop) {
      out.push_back({colon + 1, stop - colon - 1});
    }
  }
  // A password may also come as a query parameter.
  const size_t q = conn.find('?');
  if (q == std::string_view::npos) return;
  size_t start = q + 1;
  while (start <= conn.size()) {
    size_t end = conn.find('&', start);
    if (end == std::string_view::npos) end = conn.size();
    const std::string_view param = conn.substr(start, end - start);
    if (param.starts_with("password=")) {
      out.push_back({start + 9, param.size() - 9});
    }
    start = end + 1;
  }
}

// The value after each "password" keyword, quoted or not, and the words
// after an unquoted one that are neither a keyword nor followed by "=":
// pieces of a password that held a blank.
void KeywordPasswordSpans(std::string_view conn, std::vector<Span>& out) {
  size_t pos = 0;
  while ((pos = conn.find("password", pos)) != std::string_view::npos) {
    const bool at_word_start = pos == 0 || IsSpace(conn[pos - 1]);
    size_t i = pos + 8;
    pos = i;
    if (!at_word_start) continue;
    while (i < conn.size() && IsSpace(conn[i])) ++i;
    if (i == conn.size() || conn[i] != '=') continue;
    ++i;
    while (i < conn.size() && IsSpace(conn[i])) ++i;
    bool first = true;
    if (i < conn.size() && conn[i] == '\'') {
      const size_t start = ++i;
      while (i < conn.size() && conn[i] != '\'') {
        i += conn[i] == '\\' ? 2 : 1;
      }
      i = std::min(i, conn.size());
      out.push_back({start, i - start});
      // A quote inside the password ends the value early; what follows up
      // to the next setting is read as more of it.
      if (i < conn.size()) ++i;
      while (i < conn.size() && IsSpace(conn[i])) ++i;
      first = false;
    }
    while (i < conn.size()) {
      const size_t start = i;
      while (i < conn.size() && !IsSpace(conn[i])) {
        i += conn[i] == '\\' ? 2 : 1;
      }
      i = std::min(i, conn.size());
      const std::string_view word = conn.substr(start, i - start);
      size_t next = i;
      while (next < conn.size() && IsSpace(conn[next])) ++next;
      const size_t eq = word.find('=');
      const std::string_view key = word.substr(0, eq);
      if (!first && IsConnectionKeyword(key)) {
        // The next setting begins here; it may be another password.
        i = start;
        break;
      }
      // Anything else is read as more of the password, even where libpq
      // takes it for an unknown option and echoes its name.
      if (eq != std::string_view::npos && !first) {
        out.push_back({start, key.size()});
        out.push_back({start + eq + 1, word.size() - eq - 1});
      } else {
        out.push_back({start, word.size()});
      }
      first = false;
      i = next;
    }
    pos = i;
  }
}

Redactor RedactorFor(std::string_view conn) {
  std::vector<core::SecretMask> masks;
  std::vector<Span> spans;
  if (LooksLikeKeywordForm(conn)) {
    KeywordPasswordSpans(conn, spans);
    masks.emplace_back(std::string(conn), spans, kPieceSeparators);
    return Redactor(std::move(masks));
  }
  UrlPasswordSpans(conn, spans);
  masks.emplace_back(std::string(conn), spans, kPieceSeparators);
  // libpq decodes the parts of a URL; a host name that holds a piece of a
  // malformed password shows it decoded.
  if (std::string decoded = PercentDecoded(conn); decoded != conn) {
    // The passwords found in the text as written, where they stand once
    // decoded (their bounds are delimiters, never inside an escape), and
    // what the decoded text itself reads as passwords.
    std::vector<Span> decoded_spans;
    for (const Span& sp : spans) {
      decoded_spans.push_back(
          {PercentDecoded(conn.substr(0, sp.pos)).size(),
           PercentDecoded(conn.substr(sp.pos, sp.len)).size()});
    }
    UrlPasswordSpans(decoded, decoded_spans);
    masks.emplace_back(std::move(decoded), decoded_spans, kPieceSeparators);
  }
  return Redactor(std::move(masks));
}

std::string TrimTrailingSpace(std::string s) {
  while (!s.empty() && IsSpace(s.back())) s.pop_back();
  return s;
}

}  // namespace

std::string Redactor::Redact(std::string_view text, bool quoted_tokens) const {
  std::string out(text);
  for (const core::SecretMask& mask : masks_) {
    out = mask.Apply(out, quoted_tokens);
  }
  return out;
}

std::string StripPoolParams(std::string_view conn) {
  if (IsUrlForm(conn)) {
    // libpq reads the user information up to the first "@" in front of any
    // "/", "?" included: a "?" in the password starts no query.
    size_t from = 0;
    if (const size_t scheme_end = conn.find("://");
        scheme_end != std::string_view::npos) {
      const size_t stop = conn.find_first_of("@/", scheme_end + 3);
      if (stop != std::string_view::npos && conn[stop] == '@') from = stop + 1;
    }
    const size_t q = conn.find('?', from);
    if (q == std::string_view::npos) return std::string(conn);
    std::string out(conn.substr(0, q));
    std::string_view query = conn.substr(q + 1);
    char sep = '?';
    size_t start = 0;
    while (start <= query.size()) {
      size_t end = query.find('&', start);
      if (end == std::string_view::npos) end = query.size();
      std::string_view param = query.substr(start, end - start);
      if (!param.empty() && !param.starts_with("pool_")) {
        out.push_back(sep);
        out.append(param);
        sep = '&';
      }
      start = end + 1;
    }
    return out;
  }
  std::vector<Pair> pairs;
  if (!SplitPairs(conn, pairs)) return std::string(conn);
  std::string out;
  for (const Pair& pair : pairs) {
    if (pair.key.starts_with("pool_")) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(pair.raw);
  }
  return out;
}

core::Result<ConnInfo> ParseConnString(std::string_view conn) {
  Redactor redactor = RedactorFor(conn);
  ConnInfo info;
  info.conninfo = StripPoolParams(conn);

  char* err = nullptr;
  ConninfoOptionsPtr options(PQconninfoParse(info.conninfo.c_str(), &err));
  if (!options) {
    std::string message = err != nullptr ? err : "out of memory";
    PQfreemem(err);
    // libpq quotes the token it could not read; that token may be the
    // password itself or a piece of it.
    return core::Error(core::Code::kInvalidArgument,
                       redactor.Redact(TrimTrailingSpace(std::move(message)),
                                       /*quoted_tokens=*/true));
  }
  for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view keyword = o->keyword;
    std::string_view val = o->val;
    if (keyword == "connect_timeout") {
      int seconds = 0;
      std::from_chars(val.data(), val.data() + val.size(), seconds);
      // libpq's own rule: a positive time-out of less than 2 s means 2 s.
      if (seconds > 0)
        info.connect_timeout = std::chrono::seconds(std::max(seconds, 2));
    }
  }
  info.redactor = std::move(redactor);
  return info;
}

}  // namespace postgres
