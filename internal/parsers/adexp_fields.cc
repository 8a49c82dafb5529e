#include "internal/parsers/adexp_fields.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "internal/parsers/icao_fields.h"
#include "internal/parsers/whitespace.h"

namespace parsers::adexp {
namespace {

using domain::AdexpField;

struct Token {
  std::string_view key;
  std::string_view value;
};

// The length of the keyword that starts at `i` (on its hyphen), or 0.
std::size_t KeywordLength(std::string_view text, std::size_t i) {
  if (text[i] != '-' || (i > 0 && !icao::IsBlank(text[i - 1]))) return 0;
  std::size_t j = i + 1;
  if (j >= text.size() || !icao::IsUpper(text[j])) return 0;
  while (j < text.size() && icao::IsAlnum(text[j])) ++j;
  if (j < text.size() && !icao::IsBlank(text[j])) return 0;
  return j - i;
}

std::vector<Token> Tokens(std::string_view text) {
  std::vector<Token> out;
  out.reserve(32);
  std::size_t value_begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t n = KeywordLength(text, i);
    if (n == 0) continue;
    if (!out.empty()) {
      out.back().value = TrimSpace(text.substr(value_begin, i - value_begin));
    }
    out.push_back({text.substr(i + 1, n - 1), {}});
    value_begin = i + n;
    i += n - 1;
  }
  if (!out.empty()) out.back().value = TrimSpace(text.substr(value_begin));
  return out;
}

struct Structured {
  std::string_view key;
  std::array<std::string_view, 8> subfields;
};

// The structured fields this reader knows, with their sub-fields.
constexpr std::array<Structured, 8> kStructured = {{
    {"COORDATA", {"PTID", "ETO", "TFL", "SFL"}},
    {"ESTDATA", {"PTID", "ETO", "FL", "SFL"}},
    {"MSGREF", {"SENDER", "RECVR", "SEQNUM"}},
    {"ORIGIN", {"NETWORKTYPE", "FAC"}},
    {"PT", {"PTID", "FL", "ETO", "SFL", "PTRFL", "PTSPEED", "PTSTAY", "PTDLE"}},
    {"RECVR", {"FAC", "NETWORKTYPE"}},
    {"REFDATA", {"SENDER", "RECVR", "SEQNUM"}},
    {"SENDER", {"FAC", "NETWORKTYPE"}},
}};

const Structured* FindStructured(std::string_view key) {
  for (const Structured& s : kStructured) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

bool IsSubfield(const Structured& s, std::string_view key) {
  for (std::string_view k : s.subfields) {
    if (!k.empty() && k == key) return true;
  }
  return false;
}

// A value with its line breaks as blanks.
std::string OneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

class Reader {
 public:
  Reader(std::vector<Token> tokens, FieldsResult& out)
      : tokens_(std::move(tokens)), out_(out) {}

  void All() {
    while (pos_ < tokens_.size() && out_.error.empty()) Field();
  }

 private:
  void Fail(std::string error) {
    if (out_.error.empty()) out_.error = std::move(error);
  }

  std::size_t Push(AdexpField::Kind kind, std::string_view key,
                   std::string value) {
    out_.fields.push_back({kind, std::string(key), std::move(value), 0});
    return out_.fields.size() - 1;
  }

  void Close(std::size_t node) {
    out_.fields[node].size =
        static_cast<std::uint32_t>(out_.fields.size() - node - 1);
  }

  void Field() {
    const Token t = tokens_[pos_++];
    if (t.key == "END") {
      Fail("-END " + std::string(t.value) + " without BEGIN");
      return;
    }
    if (t.key == "BEGIN") {
      List(t);
      return;
    }
    const Structured* s = t.value.empty() ? FindStructured(t.key) : nullptr;
    if (s == nullptr) {
      Push(AdexpField::Kind::kBasic, t.key, OneLine(t.value));
      return;
    }
    const std::size_t node = Push(AdexpField::Kind::kStructured, t.key, {});
    while (pos_ < tokens_.size() && out_.error.empty() &&
           IsSubfield(*s, tokens_[pos_].key)) {
      Field();
    }
    Close(node);
  }

  void List(const Token& begin) {
    const std::string_view name = begin.value;
    if (name.empty()) {
      Fail("-BEGIN without a list name");
      return;
    }
    // Real messages nest lists two or three deep; the bound keeps the
    // recursion, here and in the JSON writer, small on any input.
    if (depth_ == kMaxDepth) {
      Fail("-BEGIN " + std::string(name) + " nested too deep");
      return;
    }
    ++depth_;
    const std::size_t node = Push(AdexpField::Kind::kList, name, {});
    while (out_.error.empty()) {
      if (pos_ >= tokens_.size()) {
        Fail("-BEGIN " + std::string(name) + " without END");
        return;
      }
      const Token& t = tokens_[pos_];
      if (t.key == "END") {
        if (t.value != name) {
          Fail("-END " + std::string(t.value) + " does not close -BEGIN " +
               std::string(name));
          return;
        }
        ++pos_;
        break;
      }
      Field();
    }
    --depth_;
    Close(node);
  }

  static constexpr int kMaxDepth = 16;

  std::vector<Token> tokens_;
  FieldsResult& out_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

FieldsResult ReadFields(std::string_view text) {
  FieldsResult out;
  out.fields.reserve(32);
  Reader(Tokens(text), out).All();
  return out;
}

}  // namespace parsers::adexp
