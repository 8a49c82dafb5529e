#include "internal/infra/postgres/conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "internal/core/redact.h"

namespace postgres {
namespace {

constexpr std::string_view kMask = "xxxxx";
// Fragments shorter than this are not worth hiding on their own; the whole
// password is always hidden whatever its length.
constexpr size_t kMinFragment = 3;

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

void AddSecret(std::vector<std::string>& secrets, std::string_view s,
               size_t min_len) {
  if (s.size() < std::max<size_t>(min_len, 1)) return;
  secrets.emplace_back(s);
  std::string decoded = PercentDecoded(s);
  if (decoded != s) secrets.push_back(std::move(decoded));
}

// Adds `s` and each of its pieces between any of `separators`: when a
// password is malformed (an unencoded "@" or "/" in a URL, a blank in an
// unquoted value), libpq splits it there and may echo a piece.
void AddSecretAndPieces(std::vector<std::string>& secrets, std::string_view s,
                        std::string_view separators) {
  AddSecret(secrets, s, 1);
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find_first_of(separators, start);
    if (end == std::string_view::npos) end = s.size();
    if (start != 0 || end != s.size()) {
      AddSecret(secrets, s.substr(start, end - start), kMinFragment);
    }
    start = end + 1;
  }
}

// The texts of `conn` that may be (part of) a password, found without
// relying on the string being well formed.
std::vector<std::string> CandidateSecrets(std::string_view conn) {
  std::vector<std::string> secrets;
  if (IsUrlForm(conn)) {
    std::string_view rest = conn.substr(conn.find("://") + 3);
    rest = rest.substr(0, rest.find('?'));
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = rest.substr(0, at);
      const size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        AddSecretAndPieces(secrets, userinfo.substr(colon + 1), "@/:");
      }
    }
    // libpq ends the user information at the first "@" in front of any
    // "/", so the password it reads, and may echo, can be a short piece of
    // the one above: hide that piece too, whatever its length.
    const std::string_view authority = conn.substr(conn.find("://") + 3);
    const size_t first_at = authority.find_first_of("@/");
    if (first_at != std::string_view::npos && authority[first_at] == '@') {
      std::string_view userinfo = authority.substr(0, first_at);
      const size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        AddSecret(secrets, userinfo.substr(colon + 1), 1);
      }
    }
    // A password may also come as a query parameter.
    const size_t q = conn.find('?');
    if (q != std::string_view::npos) {
      std::string_view query = conn.substr(q + 1);
      size_t start = 0;
      while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view param = query.substr(start, end - start);
        if (param.starts_with("password=")) {
          AddSecret(secrets, param.substr(9), 1);
        }
        start = end + 1;
      }
    }
    return secrets;
  }
  // Keyword/value form: the value after each "password", then the words
  // that follow it up to the next keyword=value, in case the value held an
  // unquoted blank.
  size_t pos = 0;
  while ((pos = conn.find("password", pos)) != std::string_view::npos) {
    size_t i = pos + 8;
    pos = i;
    while (i < conn.size() && IsSpace(conn[i])) ++i;
    if (i == conn.size() || conn[i] != '=') continue;
    ++i;
    while (i < conn.size() && IsSpace(conn[i])) ++i;
    std::string_view rest = conn.substr(i);
    if (rest.starts_with('\'')) {
      rest.remove_prefix(1);
      size_t end = rest.find('\'');
      while (end != std::string_view::npos && end > 0 &&
             rest[end - 1] == '\\') {
        end = rest.find('\'', end + 1);
      }
      std::string_view quoted = rest.substr(0, end);
      AddSecretAndPieces(secrets, quoted, " \t\n\r\\");
      std::string unescaped;
      for (size_t k = 0; k < quoted.size(); ++k) {
        if (quoted[k] == '\\' && k + 1 < quoted.size()) ++k;
        unescaped.push_back(quoted[k]);
      }
      AddSecret(secrets, unescaped, 1);
      continue;
    }
    bool first = true;
    while (!rest.empty()) {
      size_t end = 0;
      while (end < rest.size() && !IsSpace(rest[end])) ++end;
      std::string_view word = rest.substr(0, end);
      if (!first && word.find('=') != std::string_view::npos) break;
      AddSecretAndPieces(secrets, word, "\\");
      first = false;
      rest.remove_prefix(end);
      while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
    }
  }
  return secrets;
}

std::string TrimTrailingSpace(std::string s) {
  while (!s.empty() && IsSpace(s.back())) s.pop_back();
  return s;
}

}  // namespace

Redactor::Redactor(std::vector<std::string> secrets)
    : secrets_(std::move(secrets)) {
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() > b.size();
            });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

std::string Redactor::Redact(std::string_view text) const {
  return core::MaskAll(text, secrets_, kMask);
}

std::string StripPoolParams(std::string_view conn) {
  if (IsUrlForm(conn)) {
    const size_t q = conn.find('?');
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
  std::vector<std::string> secrets = CandidateSecrets(conn);
  ConnInfo info;
  info.conninfo = StripPoolParams(conn);

  char* err = nullptr;
  ConninfoOptionsPtr options(PQconninfoParse(info.conninfo.c_str(), &err));
  if (!options) {
    std::string message = err != nullptr ? err : "out of memory";
    PQfreemem(err);
    return core::Error(core::Code::kInvalidArgument,
                       Redactor(std::move(secrets))
                           .Redact(TrimTrailingSpace(std::move(message))));
  }
  for (PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view keyword = o->keyword;
    std::string_view val = o->val;
    if (keyword == "password") {
      secrets.emplace_back(val);
    } else if (keyword == "connect_timeout") {
      int seconds = 0;
      std::from_chars(val.data(), val.data() + val.size(), seconds);
      // libpq's own rule: a positive time-out of less than 2 s means 2 s.
      if (seconds > 0)
        info.connect_timeout = std::chrono::seconds(std::max(seconds, 2));
    }
  }
  info.redactor = Redactor(std::move(secrets));
  return info;
}

}  // namespace postgres
