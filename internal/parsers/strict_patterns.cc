/*
 * Matches texts against the strict profile's patterns with types worked out at compile time
 * instead of a compiled expression. A pattern is a type built from items such as Seq, Run and Cap,
 * and each matcher hands one to Search together with a start finder. The finder's First gives the
 * next place at or after p where a match could begin, or npos, so it may pass over a place only
 * when the pattern cannot match there. BodyOnly and Fpl first test how the text ends and give up
 * early. FastPatterns ties each matcher to its pattern text and group count, which must change
 * together with the pattern type.
 */
#include "internal/parsers/strict_patterns.h"

#include <array>

#include "internal/parsers/constants.h"
#include "internal/parsers/strict_match.h"

namespace parsers::strict {

namespace {

// Each pattern below is its text in constants.h, item by item, with its
// groups numbered as RE2 numbers them (by opening parenthesis).

// (?m)^\s*$
using EmptyLineRemovePattern = Seq<LineBegin, Run<Space, 0, -1>, LineEnd>;

// Line starts from p on: p itself when a line starts there, else the byte
// after the next line feed.
struct AtLineStart {
  static std::size_t First(std::string_view text, std::size_t p) {
    // p equal to the size is still a candidate: in "a\n" a line starts at 2, after the last byte.
    // Only a p beyond that has no line start left.
    if (p > text.size()) return std::string_view::npos;
    if (p == 0 || text[p - 1] == '\n') return p;
    // A line feed at p itself counts, so for "a\nb" and p = 1 the answer is 2.
    const std::size_t nl = text.find('\n', p);
    return nl == std::string_view::npos ? nl : nl + 1;
  }
};

// (.|\n)?(ZCZC(.|\n)*)NNNN(.|\n)?$
//  1      2    3           4
using BodyOnlyPattern =
    Seq<Opt<Cap<1, AnyChar>>, Cap<2, Seq<Lit<"ZCZC">, AnyRun<0, 3, 'N'>>>,
        Lit<"NNNN">, Opt<Cap<4, AnyChar>>, TextEnd>;

// At the character before an occurrence of "ZCZC", or at the occurrence.
struct BeforeZczc {
  // The optional group 1 may take one character before "ZCZC", and the leftmost match then starts
  // at that character. In "x\xc3\xa9ZCZC" from 0 the literal is at 3 and the start is 1, since the
  // character there has two bytes. When the literal is at p there is no earlier character to take,
  // and group 1 stays unset.
  static std::size_t First(std::string_view text, std::size_t p) {
    const std::size_t z = AtLiteral<"ZCZC">::First(text, p);
    if (z == std::string_view::npos || z == p) return z;
    return LastCharStart(text, p, z);
  }
};

// (?P<originatorDateTime>[0-9]+)\s(?P<originator>[A-Z]+)
//  1                                2
using OriginatorPattern =
    Seq<Cap<1, Run<Digit, 1, -1>>, Run<Space, 1, 1>, Cap<2, Run<Upper, 1, -1>>>;

struct AtDigit {
  // A match needs a digit first, so other bytes are passed over. Each digit of a number is offered
  // in turn: in "12a 34 ABC" the starts 0 and 1 fail at the "a", and 4 matches.
  static std::size_t First(std::string_view text, std::size_t p) {
    for (; p < text.size(); ++p) {
      if (Digit::Has(static_cast<unsigned char>(text[p]))) return p;
    }
    return std::string_view::npos;
  }
};

using Category3 = Cap<1, Run<Upper, 3, 3>>;
// G is a parameter because the same item has another number in another pattern: the second
// location is group 6 in ArrPattern and 7 in DepPattern.
template <int G>
using Location = Cap<G, Run<Upper, 4, 4>>;
template <int G>
using Time = Cap<G, Run<Digit, 4, 4>>;
template <int G>
using UpperDigits = Cap<G, Run<UpperOrDigit, 1, -1>>;
// \w+\d+
template <int G>
using WordNumber = Cap<G, Seq<Run<Word, 1, -1>, Run<Digit, 1, -1>>>;
// [A-Z]+\d+
template <int G>
using LettersDigits = Cap<G, Seq<Run<Upper, 1, -1>, Run<Digit, 1, -1>>>;

// ^\((?P<category>[A-Z]{3})-(?P<number>[A-Z0-9]+)(\/?(?P<ssr>[A-Z0-9]+))?
//     1                      2                   3     4
//  -(?P<dep>[A-Z]{4})-(?P<arr>[A-Z]{4})(?P<arr_time>\d{4})\)$
//   5                 6                7
using ArrPattern =
    Seq<TextBegin, Lit<"(">, Category3, Lit<"-">, UpperDigits<2>,
        Opt<Cap<3, Seq<Opt<Lit<"/">>, UpperDigits<4>>>>, Lit<"-">, Location<5>,
        Lit<"-">, Location<6>, Time<7>, Lit<")">, TextEnd>;

// ^\((?P<category>[A-Z]{3})-(?P<number>[A-Z0-9]+)(\/(?P<ssr>[A-Z0-9]+))?
//     1                      2                   3    4
//  -(?P<dep>[A-Z]{4})(?P<dep_time>\d{4})-(?P<arr>[A-Z]{4})\)$
//   5                6                   7
using DepPattern =
    Seq<TextBegin, Lit<"(">, Category3, Lit<"-">, UpperDigits<2>,
        Opt<Cap<3, Seq<Lit<"/">, UpperDigits<4>>>>, Lit<"-">, Location<5>,
        Time<6>, Lit<"-">, Location<7>, Lit<")">, TextEnd>;

// ^\((?P<category>[A-Z]{3})-(?P<number>\w+\d+)-?(?P<dep>[A-Z]{4})?-?
//     1                      2                   3
//  (?<arr>[A-Z]{4})\)$
//   4
using CnlPattern =
    Seq<TextBegin, Lit<"(">, Category3, Lit<"-">, WordNumber<2>, Opt<Lit<"-">>,
        Opt<Location<3>>, Opt<Lit<"-">>, Location<4>, Lit<")">, TextEnd>;

// ^\((?P<category>[A-Z]{3})-(?P<number>\w+\d+)-?(?P<dep>[A-Z]{4})
//     1                      2                   3
//  (?P<dep_time>\d{4})?-?(?<arr>[A-Z]{4})(?<arr_time>\d{4})?\)$
//   4                     5              6
using DlaPattern = Seq<TextBegin, Lit<"(">, Category3, Lit<"-">, WordNumber<2>,
                       Opt<Lit<"-">>, Location<3>, Opt<Time<4>>, Opt<Lit<"-">>,
                       Location<5>, Opt<Time<6>>, Lit<")">, TextEnd>;

// \((?P<category>[A-Z]{3})-(?P<number>[A-Z]+\d+)-(?P<indicator>[A-Z]{2})\n
//    1                      2                    3
// -(?P<aircraft>[A-Z]+\d+\/?[A-Z]?)\n?-(?P<surve>.*)\n?
//   4                                  5
// -(?P<dep>[A-Z]{4})(?P<dep_time>\d{4})\n?
//   6                7
// -(?P<speed>[A-Z]+\d+)(?P<level>[A-Z0-9]+)\s+(?P<route>(.|\n)+)\n
//   8                  9                      10        11
// -(?P<dest>[A-Z]{4})(?P<estt>\d{4})\s?(?P<alter>(\s[A-Z]{4})+)\n?
//   12               13                14        15
// -([A-Z]{3}\/(?:[A-Z]{4}\d{4}\s?)+)?(?P<other>(?m)[A-Z]{3}\/(.|\n)*)\)$
//  16                                17                      18
// The m flag changes nothing: the group holds no ^ or $, and the final $ is
// outside it.
using FplPattern =
    Seq<Lit<"(">, Category3, Lit<"-">, LettersDigits<2>, Lit<"-">,
        Cap<3, Run<Upper, 2, 2>>, Lit<"\n-">,
        Cap<4, Seq<Run<Upper, 1, -1>, Run<Digit, 1, -1>, Opt<Lit<"/">>,
                   Run<Upper, 0, 1>>>,
        Opt<Lit<"\n">>, Lit<"-">, Cap<5, Run<NotNewline, 0, -1>>,
        Opt<Lit<"\n">>, Lit<"-">, Location<6>, Time<7>, Opt<Lit<"\n">>,
        Lit<"-">, LettersDigits<8>, UpperDigits<9>, Run<Space, 1, -1>,
        Cap<10, AnyRun<1, 11, '\n'>>, Lit<"\n-">, Location<12>, Time<13>,
        Run<Space, 0, 1>,
        Cap<14, Plus<Cap<15, Seq<Run<Space, 1, 1>, Run<Upper, 4, 4>>>>>,
        Opt<Lit<"\n">>, Lit<"-">,
        Opt<Cap<16, Seq<Run<Upper, 3, 3>, Lit<"/">,
                        Plus<Seq<Run<Upper, 4, 4>, Run<Digit, 4, 4>,
                                 Run<Space, 0, 1>>>>>>,
        Cap<17, Seq<Run<Upper, 3, 3>, Lit<"/">, AnyRun<0, 18, ')'>>>, Lit<")">,
        TextEnd>;

// \((?P<category>[A-Z]+)-
//    1
using CategoryPattern = Seq<Lit<"(">, Cap<1, Run<Upper, 1, -1>>, Lit<"-">>;

// (?m)NAV\/(?P<nav>\w+), and the same form for SEL.
template <Chars Indicator>
using WordItem = Seq<Lit<Indicator>, Cap<1, Run<Word, 1, -1>>>;
// (?m)PBN\/(?P<pbn>[A-Z0-9]+), and the same form for REG.
template <Chars Indicator>
using CodeItem = Seq<Lit<Indicator>, UpperDigits<1>>;
// (?s)RMK\/(?P<remark>.*)
using RemarkPattern = Seq<Lit<"RMK/">, Cap<1, Run<AnyByte, 0, -1>>>;
// (?s)(-?EET\/(?P<eet>(?:[A-Z]{4}\d{4}\s*)+))
//     1           2
using EetPattern =
    Cap<1, Seq<Opt<Lit<"-">>, Lit<"EET/">,
               Cap<2, Plus<Seq<Run<Upper, 4, 4>, Run<Digit, 4, 4>,
                               Run<Space, 0, -1>>>>>>;
// (?s)-?PER\/(?P<per>\w)
using PerformancePattern =
    Seq<Opt<Lit<"-">>, Lit<"PER/">, Cap<1, Run<Word, 1, 1>>>;
// (?m)RIF\/(?P<rif>.*)[A-Z]{3}\/
using ReroutePattern = Seq<Lit<"RIF/">, Cap<1, Run<NotNewline, 0, -1>>,
                           Run<Upper, 3, 3>, Lit<"/">>;

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size test must come first: for a shorter text the subtraction would wrap around and substr
  // would throw.
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

MatchOutcome EmptyLineRemove(std::string_view text, std::size_t pos,
                             bool anchored,
                             std::span<std::string_view> groups) {
  // White space includes the line feed, so one match can cover several blank lines. In "a\n \n\nb"
  // the run from 2 first reaches 5, where "b" follows, and backs up to 4, giving " \n".
  return Search<EmptyLineRemovePattern, AtLineStart>(text, pos, anchored,
                                                     groups);
}

MatchOutcome BodyOnly(std::string_view text, std::size_t pos, bool anchored,
                      std::span<std::string_view> groups) {
  // Every match ends the text with "NNNN" and at most one character after
  // it; without that ending no start can match, and trying each "ZCZC"
  // would cost a scan of the rest of the text apiece.
  const bool ending =
      EndsWith(text, "NNNN") ||
      (text.size() >= 5 &&
       EndsWith(text.substr(0, LastCharStart(text, 0, text.size())), "NNNN"));
  // The test looks at the whole text, so its answer holds for any pos and for both kinds of
  // search. "ZCZC 1\nNNNN\n\n" stops here, as two characters follow the "NNNN".
  if (!ending) return MatchOutcome::kNoMatch;
  // Group 2 is greedy and runs up to the last "NNNN" that still fits the ending. In "ZZCZC aNNNNN"
  // it is "ZCZC aN", and group 4 is unset rather than holding the fifth "N".
  return Search<BodyOnlyPattern, BeforeZczc, 4>(text, pos, anchored, groups);
}

MatchOutcome Originator(std::string_view text, std::size_t pos, bool anchored,
                        std::span<std::string_view> groups) {
  return Search<OriginatorPattern, AtDigit, 2>(text, pos, anchored, groups);
}

MatchOutcome Arr(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups) {
  // The longest number is tried first, so "ABC123-" leaves groups 3 and 4 unset although the slash
  // is optional. "AB12/A1234" gives "AB12", "/A1234" and "A1234".
  return Search<ArrPattern, TextStart, 7>(text, pos, anchored, groups);
}

MatchOutcome Dep(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups) {
  // Groups 6 and 7 differ in meaning from those of Arr: here 6 is the time after the first
  // location and 7 the second location.
  return Search<DepPattern, TextStart, 7>(text, pos, anchored, groups);
}

MatchOutcome Fpl(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups) {
  // Every match ends the text with ")"; without it the search would try
  // each "(" against the whole rest of the text.
  if (!EndsWith(text, ")")) return MatchOutcome::kNoMatch;
  // Greedy items give back only what later ones need. "N0450F350" splits into speed "N0450" and
  // level "F350", but "N0450 DCT" gives "N045" and "0", because the level needs one character.
  // Group 17 runs to the last ")", so it can hold earlier parentheses and line feeds. A failed "("
  // does not end the search: in "(FPL-X(FPL-BAW123" the one at 6 is tried next.
  return Search<FplPattern, AtLiteral<"(">, 18>(text, pos, anchored, groups);
}

MatchOutcome Cnl(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups) {
  // For "(CNL-1234-EGLL)" group 3 takes "EGLL" first, which leaves nothing for the required group
  // 4. The matcher backs up, leaves group 3 unset and gives "EGLL" to group 4.
  return Search<CnlPattern, TextStart, 4>(text, pos, anchored, groups);
}

MatchOutcome Dla(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups) {
  // In "(DLA-ABC1EGLL1200LFPG)" the number first takes "ABC1EGLL1200", but then just one location
  // is left for two. It shrinks to "ABC1", and the rest becomes "EGLL", "1200" and "LFPG".
  return Search<DlaPattern, TextStart, 6>(text, pos, anchored, groups);
}

MatchOutcome Category(std::string_view text, std::size_t pos, bool anchored,
                      std::span<std::string_view> groups) {
  // In "x(-(ab-(AB(CD-" the openings at 1, 3 and 7 fail for want of capitals or of the hyphen, and
  // the one at 10 gives "CD".
  return Search<CategoryPattern, AtLiteral<"(">, 1>(text, pos, anchored,
                                                    groups);
}

MatchOutcome Nav(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups) {
  // The literal stands twice, in the pattern and in the start finder, and both must be the same:
  // the finder offers just the places where its own literal occurs.
  return Search<WordItem<"NAV/">, AtLiteral<"NAV/">, 1>(text, pos, anchored,
                                                        groups);
}

MatchOutcome Remark(std::string_view text, std::size_t pos, bool anchored,
                    std::span<std::string_view> groups) {
  // The group takes line feeds and later items too: "RMK/A\nB RMK/C" gives "A\nB RMK/C". It may be
  // empty.
  return Search<RemarkPattern, AtLiteral<"RMK/">, 1>(text, pos, anchored,
                                                     groups);
}

MatchOutcome Sel(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups) {
  // A hyphen is no word character, so "SEL/AB-CD" gives "AB".
  return Search<WordItem<"SEL/">, AtLiteral<"SEL/">, 1>(text, pos, anchored,
                                                        groups);
}

MatchOutcome Pbn(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups) {
  return Search<CodeItem<"PBN/">, AtLiteral<"PBN/">, 1>(text, pos, anchored,
                                                        groups);
}

MatchOutcome Eet(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups) {
  // The true admits the hyphen before the literal as a start, which the leftmost match needs.
  // "X-EET/EGLL0100\n" matches from 1, and both groups keep the trailing line feed.
  return Search<EetPattern, AtLiteral<"EET/", true>, 2>(text, pos, anchored,
                                                        groups);
}

MatchOutcome Performance(std::string_view text, std::size_t pos, bool anchored,
                         std::span<std::string_view> groups) {
  // One character is taken, whatever follows it: "PER/CAT" gives "C".
  return Search<PerformancePattern, AtLiteral<"PER/", true>, 1>(
      text, pos, anchored, groups);
}

MatchOutcome Reg(std::string_view text, std::size_t pos, bool anchored,
                 std::span<std::string_view> groups) {
  return Search<CodeItem<"REG/">, AtLiteral<"REG/">, 1>(text, pos, anchored,
                                                        groups);
}

MatchOutcome Reroute(std::string_view text, std::size_t pos, bool anchored,
                     std::span<std::string_view> groups) {
  // The greedy group ends before the last three capitals and slash on the line: "RIF/ABC DEF/GHI/
  // X" gives "ABC DEF/".
  return Search<ReroutePattern, AtLiteral<"RIF/">, 1>(text, pos, anchored,
                                                      groups);
}

std::span<const FastPattern> FastPatterns() {
  // Static storage keeps the returned span valid after the call. The size must follow the list:
  // with too few entries the rest would be left with empty names.
  static constexpr std::array<FastPattern, 17> kAll = {{
      {"kEmptyLineRemovePattern", kEmptyLineRemovePattern, EmptyLineRemove, 0},
      {"kBodyOnlyPattern", kBodyOnlyPattern, BodyOnly, 4},
      {"kOriginatorPattern", kOriginatorPattern, Originator, 2},
      {"kArrPattern", kArrPattern, Arr, 7},
      {"kDepPattern", kDepPattern, Dep, 7},
      {"kFplPattern", kFplPattern, Fpl, 18},
      {"kCnlPattern", kCnlPattern, Cnl, 4},
      {"kDlaPattern", kDlaPattern, Dla, 6},
      {"kCategoryPattern", kCategoryPattern, Category, 1},
      {"kNavPattern", kNavPattern, Nav, 1},
      {"kRemarkPattern", kRemarkPattern, Remark, 1},
      {"kSelPattern", kSelPattern, Sel, 1},
      {"kPbnPattern", kPbnPattern, Pbn, 1},
      {"kEetPattern", kEetPattern, Eet, 2},
      {"kPerformancePattern", kPerformancePattern, Performance, 1},
      {"kRegPattern", kRegPattern, Reg, 1},
      {"kReroutePattern", kReroutePattern, Reroute, 1},
  }};
  return kAll;
}

}  // namespace parsers::strict
