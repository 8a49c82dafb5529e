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

#include "internal/parsers/adexp_bitmaps.h"

namespace parsers::adexp {
namespace {

using domain::AdexpField;

// The structured fields this reader knows.
enum Structured : std::uint8_t {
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

// What a keyword means to the reader, found with one look-up: the Key
// the mapping reads it as, whether it opens or closes a list or is an
// EETFIR, the structured field it opens when it has no value, and the
// structured fields it is a sub-field of (a bit for each Structured).
// None of the sub-fields is a list, and only those of REFDATA and MSGREF
// are structured fields themselves, whose sub-fields are not.
enum Op : std::uint8_t { kPlain, kBegin, kEnd, kEetfir };
struct Role {
  std::uint64_t word = 0;  // Packed(keyword); 0 in a free slot
  std::uint8_t key = kKeyCount;
  Op op = kPlain;
  Structured opens = kNo;
  std::uint16_t parents = 0;
};

constexpr std::uint16_t Bit(Structured s) {
  return static_cast<std::uint16_t>(1u << s);
}

constexpr std::size_t kRoleSlots = 256;

// A multiplier that sends each keyword below to a slot of its own.
constexpr std::size_t RoleSlot(std::uint64_t word) {
  return static_cast<std::size_t>((word * 0x8d35f5689ebc8c1d) >> 56);
}

// The keywords with a role beyond a plain field's, by their packed names,
// each in the slot RoleSlot gives it: one multiplication and one compare
// per keyword.
constexpr std::array<Role, kRoleSlots> kRoles = [] {
  std::array<Role, kRoleSlots> t{};
  const auto at = [&t](std::string_view k) -> Role& {
    const std::uint64_t word = Packed(k);
    Role& r = t[RoleSlot(word)];
    // Two keywords in one slot stop the build: RoleSlot wants another
    // multiplier.
    if (r.word != 0 && r.word != word) throw "keywords share a slot";
    r.word = word;
    return r;
  };
  for (std::size_t k = 0; k < kKeyCount; ++k) {
    at(kKeyNames[k]).key = static_cast<std::uint8_t>(k);
  }
  at("BEGIN").op = kBegin;
  at("END").op = kEnd;
  at("EETFIR").op = kEetfir;
  const struct {
    std::string_view name;
    Structured s;
  } structured[] = {
      {"COORDATA", kCoordata}, {"ESTDATA", kEstdata}, {"MSGREF", kMsgref},
      {"ORIGIN", kOrigin},     {"PT", kPt},           {"RECVR", kRecvr},
      {"REFDATA", kRefdata},   {"SENDER", kSender},
  };
  for (const auto& x : structured) at(x.name).opens = x.s;
  for (std::string_view k : {"PTID", "ETO", "TFL", "SFL"}) {
    at(k).parents |= Bit(kCoordata);
  }
  for (std::string_view k : {"PTID", "ETO", "FL", "SFL"}) {
    at(k).parents |= Bit(kEstdata);
  }
  for (std::string_view k : {"SENDER", "RECVR", "SEQNUM"}) {
    at(k).parents |= Bit(kMsgref) | Bit(kRefdata);
  }
  at("FAC").parents |= Bit(kOrigin) | Bit(kRecvr) | Bit(kSender);
  for (std::string_view k :
       {"PTID", "FL", "ETO", "SFL", "PTRFL", "PTSPEED", "PTSTAY", "PTDLE"}) {
    at(k).parents |= Bit(kPt);
  }
  return t;
}();

// NETWORKTYPE, too long to pack, is a sub-field of these.
constexpr std::string_view kNetworkType = "NETWORKTYPE";
constexpr Role kNetworkTypeRole{0, kKeyCount, kPlain, kNo,
                                Bit(kOrigin) | Bit(kRecvr) | Bit(kSender)};
constexpr Role kPlainRole{};

// The role of the keyword `key`, packed as `word`.
inline const Role& RoleOf(std::uint64_t word, std::string_view key) {
  if (word == 0) {
    return key == kNetworkType ? kNetworkTypeRole : kPlainRole;
  }
  const Role& r = kRoles[RoleSlot(word)];
  return r.word == word ? r : kPlainRole;
}

// Gives `top` the basic field `key` = `value` of the top level.
inline void TakeTopLevel(const Role& r, std::string_view value,
                         TopLevelValues& top) {
  if (r.op == kEetfir) {
    top.AddEet(value);
  } else if (r.key != kKeyCount) {
    top.Take(static_cast<Key>(r.key), value);
  }
}

// Builds the tree in message order, one keyword at a time as the bitmaps
// give them, with the fields still open on a stack. A keyword's value
// runs to the next keyword, so each is placed when the next is found.
class Reader {
 public:
  // `padded` holds the message, classified (Classify) into `b`, and its
  // padding; `fields` has room for a field at each bit of `b.start`.
  Reader(std::string_view padded, std::size_t n, const Bitmaps& b,
         AdexpField* fields, TopLevelValues* top)
      : p_(padded.data()), n_(n), b_(b), fields_(fields), top_(top) {}

  // Reads the fields; returns the error, empty on success.
  std::string All(std::size_t words) {
    std::size_t at = 0, end = 0;
    bool pending = false;
    std::size_t end_word = 0;
    std::uint64_t ends = b_.end[0];
    for (std::size_t w = 0; w < words; ++w) {
      for (std::uint64_t bits = b_.start[w]; bits != 0; bits &= bits - 1) {
        const std::size_t s =
            w * kWordBytes + static_cast<std::size_t>(std::countr_zero(bits));
        // The first byte after the capitals and digits: a keyword ends at
        // a blank or the end of the text.
        while (ends == 0) ends = b_.end[++end_word];
        const std::size_t j = end_word * kWordBytes +
                              static_cast<std::size_t>(std::countr_zero(ends));
        ends &= ends - 1;
        if (Solid(p_[j]) && j < n_) continue;
        if (pending && !Take(at, end, s)) return std::move(error_);
        at = s;
        end = j;
        pending = true;
      }
    }
    if (pending && !Take(at, end, n_)) return std::move(error_);
    while (open_ > 0 && stack_[open_ - 1].structured != kNo) {
      Close(stack_[--open_].node);
    }
    if (lists_ > 0) {
      Fail("-BEGIN " + std::string(NameOf(stack_[open_ - 1])) + " without END",
           true);
    }
    return std::move(error_);
  }

  std::size_t count() const { return count_; }

 private:
  // A field that takes the ones after it: a list or a structured field.
  // Left uninitialised until pushed.
  struct Open {
    std::size_t node;
    Structured structured;  // kNo for a list
    // A list's name, in the text.
    std::uint32_t name_begin;
    std::uint32_t name_size;
  };

  std::string_view NameOf(const Open& o) const {
    return std::string_view(p_ + o.name_begin, o.name_size);
  }

  // Records `error` and closes the open fields as they stand, but for the
  // innermost list when `list_named` (the error is that list's). Out of
  // line, as the errors below are, so that placing a keyword stays small.
  [[gnu::noinline, gnu::cold]] bool Fail(std::string error,
                                         bool list_named = false) {
    error_ = std::move(error);
    std::size_t n = open_ - (list_named ? 1 : 0);
    while (n > 0) Close(stack_[--n].node);
    return false;
  }

  std::size_t Push(AdexpField::Kind kind, std::uint32_t key_begin,
                   std::uint32_t key_size, std::uint32_t value_begin,
                   std::uint32_t value_size) {
    AdexpField& f = fields_[count_];
    f.kind = kind;
    f.key_begin = key_begin;
    f.key_size = key_size;
    f.value_begin = value_begin;
    f.value_size = value_size;
    return count_++;
  }

  void Close(std::size_t node) {
    fields_[node].size = static_cast<std::uint32_t>(count_ - node - 1);
  }

  [[gnu::noinline, gnu::cold]] bool FailEnd(std::string_view value) {
    if (lists_ == 0)
      return Fail("-END " + std::string(value) + " without BEGIN");
    return Fail("-END " + std::string(value) + " does not close -BEGIN " +
                    std::string(NameOf(stack_[open_ - 1])),
                true);
  }

  [[gnu::noinline, gnu::cold]] bool FailBegin(std::string_view value) {
    if (value.empty()) return Fail("-BEGIN without a list name");
    return Fail("-BEGIN " + std::string(value) + " nested too deep");
  }

  // Places the keyword from the hyphen at `at` to `end`, whose value runs
  // to `stop`; false on an error. Inline in the loop over the keywords.
  [[gnu::always_inline]] bool Take(std::size_t at, std::size_t end,
                                   std::size_t stop) {
    const std::size_t key_begin = at + 1;
    const std::size_t key_size = end - key_begin;
    const std::string_view key(p_ + key_begin, key_size);
    // Packed: eight bytes loaded (the padding allows it), those past the
    // keyword cleared; 0 when the keyword is longer.
    const std::uint64_t word =
        key_size > 8 ? 0
                     : Load8(p_ + key_begin) &
                           (~std::uint64_t{0} >> (64 - 8 * key_size));
    // The value, blanks trimmed at both ends: from the first byte that is
    // not one (a byte of the padding past the text) to the last before
    // `stop`.
    // Mostly one blank stands on either side of a value: two bytes looked
    // at then settle both ends, and the bitmaps are searched only past
    // more. A byte at `end` inside the text is a blank (it ends the
    // keyword), as is the one before `stop` (it precedes a keyword).
    std::size_t v = n_;
    if (end < n_) {
      v = Solid(p_[end + 1]) ? end + 1 : std::min(NextSet(b_.solid, end), n_);
    }
    std::size_t e = v;
    if (v < stop) {
      if (Solid(p_[stop - 1])) {
        e = stop;
      } else if (Solid(p_[stop - 2])) {
        e = stop - 1;
      } else {
        e = PrevSet(b_.solid, stop) + 1;
      }
    }
    const std::string_view value(p_ + v, e - v);
    const Role& r = RoleOf(word, key);
    // A structured field ends at the first keyword that is not one of its
    // sub-fields.
    while (open_ > 0 && stack_[open_ - 1].structured != kNo &&
           (r.parents & Bit(stack_[open_ - 1].structured)) == 0) {
      Close(stack_[--open_].node);
    }
    if (r.op == kEnd) {
      if (lists_ == 0 || value != NameOf(stack_[open_ - 1]))
        return FailEnd(value);
      Close(stack_[open_ - 1].node);
      --open_;
      --lists_;
      return true;
    }
    if (r.op == kBegin) {
      // Real messages nest lists two or three deep; the bound keeps the
      // recursion of the JSON writer small on any input.
      if (value.empty() || lists_ == kMaxDepth) return FailBegin(value);
      // A list is named by the value of its BEGIN.
      stack_[open_++] = {
          Push(AdexpField::Kind::kList, static_cast<std::uint32_t>(v),
               static_cast<std::uint32_t>(e - v), 0, 0),
          kNo, static_cast<std::uint32_t>(v),
          static_cast<std::uint32_t>(e - v)};
      ++lists_;
      return true;
    }
    if (v == e && r.opens != kNo) {
      stack_[open_++] = {Push(AdexpField::Kind::kStructured,
                              static_cast<std::uint32_t>(key_begin),
                              static_cast<std::uint32_t>(key_size), 0, 0),
                         r.opens, 0, 0};
      return true;
    }
    Push(AdexpField::Kind::kBasic, static_cast<std::uint32_t>(key_begin),
         static_cast<std::uint32_t>(key_size), static_cast<std::uint32_t>(v),
         static_cast<std::uint32_t>(e - v));
    if (open_ == 0 && top_ != nullptr) TakeTopLevel(r, value, *top_);
    return true;
  }

  static constexpr std::size_t kMaxDepth = 16;

  const char* const p_;
  const std::size_t n_;
  const Bitmaps& b_;
  AdexpField* const fields_;
  TopLevelValues* const top_;
  std::size_t count_ = 0;
  std::string error_;
  // The lists, and above the innermost one at most two structured fields
  // (REFDATA -SENDER), as no list is a sub-field.
  std::array<Open, kMaxDepth + 2> stack_;
  std::size_t open_ = 0;
  std::size_t lists_ = 0;
};

}  // namespace

FieldsResult ReadFields(std::string_view text, TopLevelValues* top) {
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
  // Four bitmaps; a message of up to a few kilobytes needs no allocation
  // for them.
  constexpr std::size_t kWordsInPlace = 32;
  std::array<std::uint64_t, 4 * kWordsInPlace> bits_in_place;
  std::unique_ptr<std::uint64_t[]> bits_on_heap;
  std::uint64_t* bits = bits_in_place.data();
  if (words > kWordsInPlace) {
    bits_on_heap = std::make_unique_for_overwrite<std::uint64_t[]>(4 * words);
    bits = bits_on_heap.get();
  }
  const Bitmaps b{bits, bits + words, bits + 2 * words, bits + 3 * words};
  Classify(out.text.data(), words, b);
  // Room for a field at each hyphen that may start a keyword. The bits
  // are counted with a few steps of arithmetic: on a machine without an
  // instruction for it, std::popcount is a call into the runtime.
  std::size_t starts = 0;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t x = b.start[w];
    x -= (x >> 1) & 0x5555555555555555;
    x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
    starts += static_cast<std::size_t>((x * 0x0101010101010101) >> 56);
  }
  out.fields.resize(starts);
  Reader reader(out.text, n, b, out.fields.data(), top);
  out.error = reader.All(words);
  out.fields.resize(reader.count());
  out.text.resize(n);
  return out;
}

void ReadTopLevel(const FieldsResult& read, TopLevelValues& top) {
  const std::vector<AdexpField>& fields = read.fields;
  const std::string_view text = read.text;
  for (std::size_t i = 0; i < fields.size(); i += 1 + fields[i].size) {
    const AdexpField& f = fields[i];
    if (f.kind != AdexpField::Kind::kBasic) continue;
    TakeTopLevel(RoleOf(PackedAt(text, f.key_begin, f.key_size),
                        text.substr(f.key_begin, f.key_size)),
                 text.substr(f.value_begin, f.value_size), top);
  }
}

}  // namespace parsers::adexp
