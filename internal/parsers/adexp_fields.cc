#include "internal/parsers/adexp_fields.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace parsers::adexp {
namespace {

using domain::AdexpField;

constexpr std::size_t kNone = std::string_view::npos;

// The text is read with eight bytes of zeros after it, so that eight
// bytes can be loaded from any offset in it and every scan stops at a
// byte that is no part of a keyword.
constexpr std::size_t kPadding = 8;

// Character classes, one load per byte rather than a chain of compares.
enum : std::uint8_t { kUpper = 1, kDigit = 2, kBlank = 4 };
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t[' '] = t['\n'] = t['\t'] = kBlank;  // as icao::IsBlank
  return t;
}();

bool Is(char c, std::uint8_t classes) {
  return (kClass[static_cast<unsigned char>(c)] & classes) != 0;
}

// The next keyword at or after `from` in `text` (padded, see kPadding):
// the offset of its hyphen, or kNone, and its length with the hyphen in
// `length`. Hyphens are found eight bytes at a time: a field's value is a
// few bytes long, too short for a library search to pay for its call.
std::size_t NextKeyword(std::string_view text, std::size_t from,
                        std::size_t& length) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  constexpr std::uint64_t kHyphens = kOnes * '-';
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
  while (i < n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if constexpr (std::endian::native == std::endian::big) {
      w = __builtin_bswap64(w);
    }
    w ^= kHyphens;
    // The lowest zero byte, a hyphen, is found exactly; bytes above it
    // may be false alarms and are looked at again from the next offset.
    const std::uint64_t zero = (w - kOnes) & ~w & kHighs;
    if (zero == 0) {
      i += 8;
      continue;
    }
    const std::size_t at =
        i + static_cast<std::size_t>(std::countr_zero(zero)) / 8;
    if (at >= n) return kNone;
    i = at + 1;
    if (at > 0 && !Is(p[at - 1], kBlank)) continue;
    if (!Is(p[at + 1], kUpper)) continue;
    std::size_t j = at + 2;
    while (Is(p[j], kUpper | kDigit)) ++j;
    if (j < n && !Is(p[j], kBlank)) continue;
    length = j - at;
    return at;
  }
  return kNone;
}

// One keyword and its value, as offsets into the text.
struct Token {
  std::size_t key_begin = 0, key_size = 0;
  std::size_t value_begin = 0, value_size = 0;
  std::uint64_t word = 0;  // Packed(key)
};

// The structured fields this reader knows.
enum class Structured : std::uint8_t {
  kNo,
  kCoordata,
  kEstdata,
  kMsgref,
  kOrigin,
  kPt,
  kRecvr,
  kRefdata,
  kSender,
};

Structured StructuredOf(std::uint64_t word) {
  switch (word) {
    case Word("COORDATA"):
      return Structured::kCoordata;
    case Word("ESTDATA"):
      return Structured::kEstdata;
    case Word("MSGREF"):
      return Structured::kMsgref;
    case Word("ORIGIN"):
      return Structured::kOrigin;
    case Word("PT"):
      return Structured::kPt;
    case Word("RECVR"):
      return Structured::kRecvr;
    case Word("REFDATA"):
      return Structured::kRefdata;
    case Word("SENDER"):
      return Structured::kSender;
    default:
      return Structured::kNo;
  }
}

// True when `key` (packed as `word`) is a sub-field of `s`. None of the
// sub-fields is a list, and only those of REFDATA and MSGREF are
// structured fields themselves, whose sub-fields are not.
bool IsSubfield(Structured s, std::string_view key, std::uint64_t word) {
  constexpr std::string_view kNetworkType = "NETWORKTYPE";  // too long to pack
  switch (s) {
    case Structured::kCoordata:
      return word == Word("PTID") || word == Word("ETO") ||
             word == Word("TFL") || word == Word("SFL");
    case Structured::kEstdata:
      return word == Word("PTID") || word == Word("ETO") ||
             word == Word("FL") || word == Word("SFL");
    case Structured::kMsgref:
    case Structured::kRefdata:
      return word == Word("SENDER") || word == Word("RECVR") ||
             word == Word("SEQNUM");
    case Structured::kOrigin:
    case Structured::kRecvr:
    case Structured::kSender:
      return word == Word("FAC") || key == kNetworkType;
    case Structured::kPt:
      switch (word) {
        case Word("PTID"):
        case Word("FL"):
        case Word("ETO"):
        case Word("SFL"):
        case Word("PTRFL"):
        case Word("PTSPEED"):
        case Word("PTSTAY"):
        case Word("PTDLE"):
          return true;
        default:
          return false;
      }
    case Structured::kNo:
      return false;
  }
  return false;
}

// Builds the tree from the tokens in message order, one token at a time,
// with the fields still open on a stack.
class Reader {
 public:
  // `out.text` holds the message and kPadding zeros after it.
  explicit Reader(FieldsResult& out)
      : out_(out), text_(out.text.data(), out.text.size() - kPadding) {}

  void All() {
    const std::size_t n = text_.size();
    std::size_t length = 0;
    std::size_t at = NextKeyword(text_, 0, length);
    while (at != kNone) {
      Token t;
      t.key_begin = at + 1;
      t.key_size = length - 1;
      std::size_t b = at + length;
      while (b < n && Is(text_[b], kBlank)) ++b;
      std::size_t next_length = 0;
      const std::size_t next = NextKeyword(text_, b, next_length);
      std::size_t e = next == kNone ? n : next;
      while (e > b && Is(text_[e - 1], kBlank)) --e;
      t.value_begin = b;
      t.value_size = e - b;
      t.word = PackedAt(text_, t.key_begin, t.key_size);
      if (!Take(t)) return;
      at = next;
      length = next_length;
    }
    while (open_ > 0 && stack_[open_ - 1].structured != Structured::kNo) {
      Close(stack_[--open_].node);
    }
    if (lists_ > 0) {
      Fail("-BEGIN " + std::string(stack_[open_ - 1].name) + " without END",
           true);
    }
  }

 private:
  // A field that takes the ones after it: a list or a structured field.
  struct Open {
    std::size_t node = 0;
    Structured structured = Structured::kNo;  // kNo for a list
    std::string_view name;                    // a list's name
  };

  std::string_view Key(const Token& t) const {
    return text_.substr(t.key_begin, t.key_size);
  }
  std::string_view Value(const Token& t) const {
    return text_.substr(t.value_begin, t.value_size);
  }

  // Records `error` and closes the open fields as they stand, but for the
  // innermost list when `list_named` (the error is that list's).
  bool Fail(std::string error, bool list_named = false) {
    out_.error = std::move(error);
    std::size_t n = open_ - (list_named ? 1 : 0);
    while (n > 0) Close(stack_[--n].node);
    return false;
  }

  std::size_t Push(AdexpField::Kind kind, const Token& t) {
    AdexpField& f = out_.fields.emplace_back();
    f.kind = kind;
    if (kind == AdexpField::Kind::kList) {
      // A list is named by the value of its BEGIN.
      f.key_begin = static_cast<std::uint32_t>(t.value_begin);
      f.key_size = static_cast<std::uint32_t>(t.value_size);
    } else {
      f.key_begin = static_cast<std::uint32_t>(t.key_begin);
      f.key_size = static_cast<std::uint32_t>(t.key_size);
    }
    if (kind == AdexpField::Kind::kBasic) {
      f.value_begin = static_cast<std::uint32_t>(t.value_begin);
      f.value_size = static_cast<std::uint32_t>(t.value_size);
    }
    return out_.fields.size() - 1;
  }

  void Close(std::size_t node) {
    out_.fields[node].size =
        static_cast<std::uint32_t>(out_.fields.size() - node - 1);
  }

  // Places one token; false on an error.
  bool Take(const Token& t) {
    // A structured field ends at the first token that is not one of its
    // sub-fields.
    while (open_ > 0 && stack_[open_ - 1].structured != Structured::kNo &&
           !IsSubfield(stack_[open_ - 1].structured, Key(t), t.word)) {
      Close(stack_[--open_].node);
    }
    const std::string_view value = Value(t);
    if (t.word == Word("END")) {
      if (lists_ == 0) {
        return Fail("-END " + std::string(value) + " without BEGIN");
      }
      const Open& list = stack_[open_ - 1];
      if (value != list.name) {
        return Fail("-END " + std::string(value) + " does not close -BEGIN " +
                        std::string(list.name),
                    true);
      }
      Close(list.node);
      --open_;
      --lists_;
      return true;
    }
    if (t.word == Word("BEGIN")) {
      if (value.empty()) return Fail("-BEGIN without a list name");
      // Real messages nest lists two or three deep; the bound keeps the
      // recursion of the JSON writer small on any input.
      if (lists_ == kMaxDepth) {
        return Fail("-BEGIN " + std::string(value) + " nested too deep");
      }
      stack_[open_++] = {Push(AdexpField::Kind::kList, t), Structured::kNo,
                         value};
      ++lists_;
      return true;
    }
    const Structured s =
        t.value_size == 0 ? StructuredOf(t.word) : Structured::kNo;
    if (s == Structured::kNo) {
      Push(AdexpField::Kind::kBasic, t);
      return true;
    }
    stack_[open_++] = {Push(AdexpField::Kind::kStructured, t), s, {}};
    return true;
  }

  static constexpr std::size_t kMaxDepth = 16;

  FieldsResult& out_;
  const std::string_view text_;
  // The lists, and above the innermost one at most two structured fields
  // (REFDATA -SENDER), as no list is a sub-field.
  std::array<Open, kMaxDepth + 2> stack_;
  std::size_t open_ = 0;
  std::size_t lists_ = 0;
};

}  // namespace

FieldsResult ReadFields(std::string_view text) {
  FieldsResult out;
  // At least 16 bytes, so that the text never lives inside the string
  // object: moving it keeps the views into it valid.
  out.text.reserve(std::max<std::size_t>(text.size() + kPadding, 16));
  out.text.assign(text);
  char* const p = out.text.data();
  const std::size_t n = out.text.size();
  for (void* nl = std::memchr(p, '\n', n); nl != nullptr;) {
    char* const c = static_cast<char*>(nl);
    *c = ' ';
    nl = std::memchr(c + 1, '\n', n - static_cast<std::size_t>(c + 1 - p));
  }
  out.fields.reserve(n / 12 + 4);
  out.text.append(kPadding, '\0');
  Reader(out).All();
  out.text.resize(n);
  return out;
}

}  // namespace parsers::adexp
