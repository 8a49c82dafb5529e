#include "internal/parsers/adexp_fields.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "internal/parsers/icao_fields.h"

namespace parsers::adexp {
namespace {

using domain::AdexpField;

// The length of the keyword that starts at `i` (on its hyphen), or 0.
std::size_t KeywordLength(std::string_view text, std::size_t i) {
  if (text[i] != '-' || (i > 0 && !icao::IsBlank(text[i - 1]))) return 0;
  std::size_t j = i + 1;
  if (j >= text.size() || !icao::IsUpper(text[j])) return 0;
  while (j < text.size() && icao::IsAlnum(text[j])) ++j;
  if (j < text.size() && !icao::IsBlank(text[j])) return 0;
  return j - i;
}

// One keyword and its value, as offsets into the text.
struct Token {
  std::size_t key_begin = 0, key_size = 0;
  std::size_t value_begin = 0, value_size = 0;
};

// The keywords of a text, one at a time, each with the text up to the next
// keyword as its value, trimmed. One pass over the text.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text), next_(Find(0)) {}

  // The next token without taking it; false at the end.
  bool Peek(Token& out) {
    if (!peeked_) {
      if (next_ == std::string_view::npos) return false;
      const std::size_t n = KeywordLength(text_, next_);
      const std::size_t after = Find(next_ + n);
      std::size_t b = next_ + n;
      std::size_t e = after == std::string_view::npos ? text_.size() : after;
      while (b < e && icao::IsBlank(text_[b])) ++b;
      while (e > b && icao::IsBlank(text_[e - 1])) --e;
      token_ = {next_ + 1, n - 1, b, e - b};
      next_ = after;
      peeked_ = true;
    }
    out = token_;
    return true;
  }
  void Take() { peeked_ = false; }

 private:
  std::size_t Find(std::size_t from) const {
    // Values are short: a plain loop beats a library search per field.
    for (std::size_t i = from; i < text_.size(); ++i) {
      if (text_[i] == '-' && KeywordLength(text_, i) > 0) return i;
    }
    return std::string_view::npos;
  }

  std::string_view text_;
  std::size_t next_;
  Token token_;
  bool peeked_ = false;
};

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
    if (SameKeyword(s.key, key)) return &s;
  }
  return nullptr;
}

bool IsSubfield(const Structured& s, std::string_view key) {
  for (std::string_view k : s.subfields) {
    if (SameKeyword(k, key)) return true;
  }
  return false;
}

class Reader {
 public:
  explicit Reader(FieldsResult& out) : out_(out), lexer_(out.text) {}

  void All() {
    Token t;
    while (out_.error.empty() && lexer_.Peek(t)) Field();
  }

 private:
  std::string_view Key(const Token& t) const {
    return std::string_view(out_.text).substr(t.key_begin, t.key_size);
  }
  std::string_view Value(const Token& t) const {
    return std::string_view(out_.text).substr(t.value_begin, t.value_size);
  }

  void Fail(std::string error) {
    if (out_.error.empty()) out_.error = std::move(error);
  }

  std::size_t Push(AdexpField::Kind kind, const Token& t, bool with_value) {
    AdexpField& f = out_.fields.emplace_back();
    f.kind = kind;
    const bool list = kind == AdexpField::Kind::kList;
    // A list is named by the value of its BEGIN.
    f.key_begin =
        static_cast<std::uint32_t>(list ? t.value_begin : t.key_begin);
    f.key_size = static_cast<std::uint32_t>(list ? t.value_size : t.key_size);
    if (with_value) {
      f.value_begin = static_cast<std::uint32_t>(t.value_begin);
      f.value_size = static_cast<std::uint32_t>(t.value_size);
    }
    return out_.fields.size() - 1;
  }

  void Close(std::size_t node) {
    out_.fields[node].size =
        static_cast<std::uint32_t>(out_.fields.size() - node - 1);
  }

  void Field() {
    Token t;
    lexer_.Peek(t);
    lexer_.Take();
    const std::string_view key = Key(t);
    if (SameKeyword(key, "END")) {
      Fail("-END " + std::string(Value(t)) + " without BEGIN");
      return;
    }
    if (SameKeyword(key, "BEGIN")) {
      List(t);
      return;
    }
    const Structured* s = t.value_size == 0 ? FindStructured(key) : nullptr;
    if (s == nullptr) {
      Push(AdexpField::Kind::kBasic, t, true);
      return;
    }
    const std::size_t node = Push(AdexpField::Kind::kStructured, t, false);
    Token sub;
    while (out_.error.empty() && lexer_.Peek(sub) && IsSubfield(*s, Key(sub))) {
      Field();
    }
    Close(node);
  }

  void List(const Token& begin) {
    const std::string_view name = Value(begin);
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
    const std::size_t node = Push(AdexpField::Kind::kList, begin, false);
    while (out_.error.empty()) {
      Token t;
      if (!lexer_.Peek(t)) {
        Fail("-BEGIN " + std::string(name) + " without END");
        return;
      }
      if (SameKeyword(Key(t), "END")) {
        if (Value(t) != name) {
          Fail("-END " + std::string(Value(t)) + " does not close -BEGIN " +
               std::string(name));
          return;
        }
        lexer_.Take();
        break;
      }
      Field();
    }
    --depth_;
    Close(node);
  }

  static constexpr int kMaxDepth = 16;

  FieldsResult& out_;
  Lexer lexer_;
  int depth_ = 0;
};

}  // namespace

FieldsResult ReadFields(std::string_view text) {
  FieldsResult out;
  // At least 16 bytes, so that the text never lives inside the string
  // object: moving it keeps the views into it valid.
  out.text.reserve(std::max<std::size_t>(text.size(), 16));
  out.text.assign(text);
  for (std::size_t nl = out.text.find('\n'); nl != std::string::npos;
       nl = out.text.find('\n', nl + 1)) {
    out.text[nl] = ' ';
  }
  out.fields.reserve(text.size() / 12 + 4);
  Reader(out).All();
  return out;
}

}  // namespace parsers::adexp
