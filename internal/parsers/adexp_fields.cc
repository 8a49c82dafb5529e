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

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// Eight bytes from `p`, the first in the lowest bits.
std::uint64_t Load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap64(w);
  }
  return w;
}

// The high bit of each byte of `w` that is `c`: exact in every byte, as a
// byte never carries into the next.
std::uint64_t BytesEqual(std::uint64_t w, char c) {
  const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
  return ~(((x & ~kHighs) + ~kHighs) | x) & kHighs;
}

// The high bit of each byte of `w` that is a capital or a digit.
std::uint64_t BytesAlnum(std::uint64_t w) {
  // For a byte below 0x80, adding 0x80 - c sets its high bit when it is
  // at least c, and carries no further.
  const std::uint64_t x = w & ~kHighs;
  const auto at_least = [x](unsigned char c) {
    return x + kOnes * static_cast<unsigned char>(0x80 - c);
  };
  const std::uint64_t upper = at_least('A') & ~at_least('Z' + 1);
  const std::uint64_t digit = at_least('0') & ~at_least('9' + 1);
  return (upper | digit) & ~w & kHighs;
}

// The next keyword at or after `from` in `text` (padded, see kPadding):
// the offset of its hyphen, or kNone, with its length (the hyphen
// included) in `length` and the keyword packed (Packed) in `word`. Eight
// bytes at a time: a field's value is a few bytes long, too short for a
// library search to pay for its call, and most keywords fit in a load.
std::size_t NextKeyword(std::string_view text, std::size_t from,
                        std::size_t& length, std::uint64_t& word) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
  while (i < n) {
    const std::uint64_t hyphens = BytesEqual(Load(p + i), '-');
    if (hyphens == 0) {
      i += 8;
      continue;
    }
    const std::size_t at =
        i + static_cast<std::size_t>(std::countr_zero(hyphens)) / 8;
    if (at >= n) return kNone;
    i = at + 1;
    if (at > 0 && !Is(p[at - 1], kBlank)) continue;
    if (!Is(p[at + 1], kUpper)) continue;
    const std::uint64_t w = Load(p + at + 1);
    const std::uint64_t other = ~BytesAlnum(w) & kHighs;
    std::size_t j;
    if (other != 0) {
      const int size = std::countr_zero(other) / 8;
      j = at + 1 + static_cast<std::size_t>(size);
      word = w & ((std::uint64_t{1} << (8 * size)) - 1);
    } else {
      j = at + 9;
      word = w;
      if (Is(p[j], kUpper | kDigit)) {
        while (Is(p[j], kUpper | kDigit)) ++j;
        word = 0;  // longer than eight bytes
      }
    }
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
  Reader(FieldsResult& out, TopLevelFields* top)
      : out_(out),
        top_(top),
        text_(out.text.data(), out.text.size() - kPadding) {}

  void All() {
    const std::size_t n = text_.size();
    std::size_t length = 0;
    std::uint64_t word = 0;
    std::size_t at = NextKeyword(text_, 0, length, word);
    while (at != kNone) {
      Token t;
      t.key_begin = at + 1;
      t.key_size = length - 1;
      t.word = word;
      std::size_t b = at + length;
      while (b < n && Is(text_[b], kBlank)) ++b;
      const std::size_t next = NextKeyword(text_, b, length, word);
      std::size_t e = next == kNone ? n : next;
      while (e > b && Is(text_[e - 1], kBlank)) --e;
      t.value_begin = b;
      t.value_size = e - b;
      if (!Take(t)) return;
      at = next;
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
      if (open_ == 0 && top_ != nullptr) top_->Basic(t.word, value);
      return true;
    }
    stack_[open_++] = {Push(AdexpField::Kind::kStructured, t), s, {}};
    return true;
  }

  static constexpr std::size_t kMaxDepth = 16;

  FieldsResult& out_;
  TopLevelFields* const top_;
  const std::string_view text_;
  // The lists, and above the innermost one at most two structured fields
  // (REFDATA -SENDER), as no list is a sub-field.
  std::array<Open, kMaxDepth + 2> stack_;
  std::size_t open_ = 0;
  std::size_t lists_ = 0;
};

// Copies `text` to `out`, line feeds as blanks, eight bytes at a time.
void CopyLinesAsBlanks(std::string_view text, char* out) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w = Load(p + i);
    // '\n' + 0x16 is ' ', and no byte carries.
    w += (BytesEqual(w, '\n') >> 7) * 0x16;
    if constexpr (std::endian::native == std::endian::big) {
      w = __builtin_bswap64(w);
    }
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = p[i] == '\n' ? ' ' : p[i];
}

}  // namespace

FieldsResult ReadFields(std::string_view text, TopLevelFields* top) {
  FieldsResult out;
  // At least 16 bytes, so that the text never lives inside the string
  // object: moving it keeps the views into it valid.
  out.text.reserve(std::max<std::size_t>(text.size() + kPadding, 16));
  out.text.resize(text.size() + kPadding);
  CopyLinesAsBlanks(text, out.text.data());
  const std::size_t n = text.size();
  out.fields.reserve(n / 12 + 4);
  Reader(out, top).All();
  out.text.resize(n);
  return out;
}

}  // namespace parsers::adexp
