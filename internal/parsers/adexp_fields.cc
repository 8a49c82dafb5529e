#include "internal/parsers/adexp_fields.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace parsers::adexp {
namespace {

using domain::AdexpField;

// The text is read as whole words of 64 bytes, one bit of each bitmap
// below per byte, and with zeros after it: at least one, so that every
// search of a bitmap stops inside it, and sixteen past the last word, so
// that eight bytes can be loaded from any offset up to it.
constexpr std::size_t kWordBytes = 64;

std::size_t WordsFor(std::size_t n) { return n / kWordBytes + 1; }

// One bit per byte of the text, the first byte in the lowest bit of the
// first word.
struct Bitmaps {
  std::uint64_t* solid;  // no blank: every byte but ' ', '\t' and '\n'
  std::uint64_t* alnum;  // capitals and digits
  // A hyphen at the start of the text or after a blank, before a capital.
  std::uint64_t* start;
};

// Replaces the line feeds of `p` (`words` words of bytes) by blanks and
// fills `b`. Sixteen bytes at a time where the machine allows: a message
// is read at once rather than keyword by keyword, with no branch that
// depends on the text.
void Classify(char* p, std::size_t words, const Bitmaps& b) {
  std::uint64_t blank_before = 1;        // the text's start counts as a blank
  std::uint64_t hyphen_after_blank = 0;  // in the word before
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t blank = 0, hyphen = 0, alnum = 0, upper = 0;
    char* const q = p + w * kWordBytes;
#if defined(__SSE2__)
    for (int k = 0; k < 4; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * k));
      const __m128i lf = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
      // '\n' ^ 0x2a is ' '.
      v = _mm_xor_si128(v, _mm_and_si128(lf, _mm_set1_epi8('\n' ^ ' ')));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16 * k), v);
      const __m128i blanks =
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
      // A byte in [lo, lo + count) as a signed compare: shifted so that lo
      // becomes -128.
      const auto in = [v](char lo, int count) {
        const __m128i shifted =
            _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
        return _mm_cmplt_epi8(shifted,
                              _mm_set1_epi8(static_cast<char>(-128 + count)));
      };
      const auto bits = [](__m128i m) {
        return static_cast<std::uint64_t>(
            static_cast<unsigned>(_mm_movemask_epi8(m)));
      };
      const __m128i capitals = in('A', 26);
      blank |= bits(blanks) << (16 * k);
      hyphen |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('-'))) << (16 * k);
      upper |= bits(capitals) << (16 * k);
      alnum |= bits(_mm_or_si128(capitals, in('0', 10))) << (16 * k);
    }
#else
    for (std::size_t k = 0; k < kWordBytes; ++k) {
      if (q[k] == '\n') q[k] = ' ';
      const char c = q[k];
      const std::uint64_t bit = std::uint64_t{1} << k;
      if (c == ' ' || c == '\t') blank |= bit;
      if (c == '-') hyphen |= bit;
      if (c >= 'A' && c <= 'Z') upper |= bit;
      if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) alnum |= bit;
    }
#endif
    b.solid[w] = ~blank;
    b.alnum[w] = alnum;
    const std::uint64_t after_blank = hyphen & ((blank << 1) | blank_before);
    b.start[w] = after_blank & (upper >> 1);
    // The capital after a hyphen that ends the word before opens this one.
    if (w > 0) b.start[w - 1] |= hyphen_after_blank & (upper << 63);
    hyphen_after_blank = after_blank;
    blank_before = blank >> 63;
  }
}

// The first offset at or after `i` whose bit is set in `m`; one is set
// past the text (see kWordBytes).
std::size_t NextSet(const std::uint64_t* m, std::size_t i) {
  std::size_t w = i / kWordBytes;
  std::uint64_t bits = m[w] & (~std::uint64_t{0} << (i % kWordBytes));
  while (bits == 0) bits = m[++w];
  return w * kWordBytes + static_cast<std::size_t>(std::countr_zero(bits));
}

// A keyword: the offset of its hyphen and of the byte after it.
struct Keyword {
  std::uint32_t at, end;
};

// Room for the keywords of a text of `n` bytes, each of which takes a
// hyphen, a capital and a blank or the end, and for the one hyphen more
// that FindKeywords looks at before it drops it.
std::size_t MaxKeywords(std::size_t n) { return n / 3 + 2; }

// Finds the keywords of a classified text, in order, into `out`, which
// has room for MaxKeywords: the bits of `b.start`, whose capitals and
// digits run up to a blank or the end of the text. Returns their count.
// Each hyphen is looked at apart from the others and kept or dropped
// without a branch, so that the looks overlap.
std::size_t FindKeywords(std::size_t n, const Bitmaps& b, std::size_t words,
                         Keyword* out) {
  std::size_t count = 0;
  for (std::size_t w = 0; w < words; ++w) {
    for (std::uint64_t bits = b.start[w]; bits != 0; bits &= bits - 1) {
      const std::size_t s =
          w * kWordBytes + static_cast<std::size_t>(std::countr_zero(bits));
      // The first byte after the capitals and digits, and whether it is a
      // blank, from the same word of the bitmaps.
      std::size_t e = (s + 1) / kWordBytes;
      std::uint64_t other =
          ~b.alnum[e] & (~std::uint64_t{0} << ((s + 1) % kWordBytes));
      while (other == 0) other = ~b.alnum[++e];
      const int bit = std::countr_zero(other);
      const std::size_t j = e * kWordBytes + static_cast<std::size_t>(bit);
      const bool blank = ((~b.solid[e] >> bit) & 1) != 0;
      out[count] = {static_cast<std::uint32_t>(s),
                    static_cast<std::uint32_t>(j)};
      count += static_cast<std::size_t>(blank || j >= n);
    }
  }
  return count;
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
  // `out.text` holds the message, classified (Classify), and its padding.
  Reader(FieldsResult& out, TopLevelFields* top, std::size_t n)
      : out_(out), top_(top), padded_(out.text), text_(padded_.substr(0, n)) {}

  // `keys` are the keywords of the text (FindKeywords).
  void All(const Bitmaps& b, const Keyword* keys, std::size_t count) {
    const std::size_t n = text_.size();
    const char* const p = text_.data();
    for (std::size_t i = 0; i < count; ++i) {
      const Keyword k = keys[i];
      Token t;
      t.key_begin = k.at + 1;
      t.key_size = k.end - k.at - 1;
      // Packed: eight bytes loaded (the padding allows it), those past the
      // keyword cleared; 0 when the keyword is longer.
      std::uint64_t word;
      std::memcpy(&word, p + t.key_begin, 8);
      if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
      }
      const std::uint64_t mask =
          ~std::uint64_t{0} >> (64 - 8 * std::min<std::size_t>(t.key_size, 8));
      t.word = t.key_size > 8 ? 0 : word & mask;
      // The value runs to the next keyword, blanks trimmed at both ends;
      // mostly one blank at each.
      const std::size_t v = std::min(NextSet(b.solid, k.end), n);
      std::size_t e = i + 1 < count ? keys[i + 1].at : n;
      while (e > v && (p[e - 1] == ' ' || p[e - 1] == '\t')) --e;
      t.value_begin = v;
      t.value_size = e - v;
      if (!Take(t)) return;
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
    return {text_.data() + t.key_begin, t.key_size};
  }
  std::string_view Value(const Token& t) const {
    return {text_.data() + t.value_begin, t.value_size};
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
  const std::string_view padded_;
  const std::string_view text_;
  // The lists, and above the innermost one at most two structured fields
  // (REFDATA -SENDER), as no list is a sub-field.
  std::array<Open, kMaxDepth + 2> stack_;
  std::size_t open_ = 0;
  std::size_t lists_ = 0;
};

}  // namespace

FieldsResult ReadFields(std::string_view text, TopLevelFields* top) {
  FieldsResult out;
  const std::size_t n = text.size();
  const std::size_t words = WordsFor(n);
  // Zeros up to the last word and sixteen past it (see kWordBytes); the
  // text is then never held inside the string object, so that moving it
  // keeps the views into it valid.
  const std::size_t padded = words * kWordBytes + 16;
  out.text.reserve(padded);
  out.text.append(text);
  out.text.append(padded - n, '\0');
  // Three bitmaps, then the keywords; a message of up to a few kilobytes
  // needs no allocation for them.
  constexpr std::size_t kWordsInPlace = 32;
  std::array<std::uint64_t, 3 * kWordsInPlace> bits_in_place;
  std::unique_ptr<std::uint64_t[]> bits_on_heap;
  std::uint64_t* bits = bits_in_place.data();
  if (words > kWordsInPlace) {
    bits_on_heap = std::make_unique_for_overwrite<std::uint64_t[]>(3 * words);
    bits = bits_on_heap.get();
  }
  const Bitmaps b{bits, bits + words, bits + 2 * words};
  Classify(out.text.data(), words, b);
  constexpr std::size_t kKeywordsInPlace = 256;
  std::array<Keyword, kKeywordsInPlace> keys_in_place;
  std::unique_ptr<Keyword[]> keys_on_heap;
  Keyword* keys = keys_in_place.data();
  if (MaxKeywords(n) > kKeywordsInPlace) {
    keys_on_heap = std::make_unique_for_overwrite<Keyword[]>(MaxKeywords(n));
    keys = keys_on_heap.get();
  }
  const std::size_t count = FindKeywords(n, b, words, keys);
  out.fields.reserve(count);
  Reader(out, top, n).All(b, keys, count);
  out.text.resize(n);
  return out;
}

}  // namespace parsers::adexp
