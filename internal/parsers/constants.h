#ifndef INTERNAL_PARSERS_CONSTANTS_H_
#define INTERNAL_PARSERS_CONSTANTS_H_

#include <string_view>

#include "internal/parsers/regex.h"
#include "internal/parsers/strict_patterns.h"

namespace parsers {

// The pattern texts, exactly as the expressions are written.
inline constexpr std::string_view kEmptyLineRemovePattern = R"((?m)^\s*$)";
inline constexpr std::string_view kBodyOnlyPattern =
    R"((.|\n)?(ZCZC(.|\n)*)NNNN(.|\n)?$)";
inline constexpr std::string_view kOriginatorPattern =
    R"((?P<originatorDateTime>[0-9]+)\s(?P<originator>[A-Z]+))";

inline constexpr std::string_view kArrPattern =
    R"(^\((?P<category>[A-Z]{3})-(?P<number>[A-Z0-9]+)(\/?(?P<ssr>[A-Z0-9]+))?-(?P<dep>[A-Z]{4})-(?P<arr>[A-Z]{4})(?P<arr_time>\d{4})\)$)";
inline constexpr std::string_view kDepPattern =
    R"(^\((?P<category>[A-Z]{3})-(?P<number>[A-Z0-9]+)(\/(?P<ssr>[A-Z0-9]+))?-(?P<dep>[A-Z]{4})(?P<dep_time>\d{4})-(?P<arr>[A-Z]{4})\)$)";
inline constexpr std::string_view kFplPattern =
    R"(\((?P<category>[A-Z]{3})-(?P<number>[A-Z]+\d+)-(?P<indicator>[A-Z]{2})\n-(?P<aircraft>[A-Z]+\d+\/?[A-Z]?)\n?-(?P<surve>.*)\n?-(?P<dep>[A-Z]{4})(?P<dep_time>\d{4})\n?-(?P<speed>[A-Z]+\d+)(?P<level>[A-Z0-9]+)\s+(?P<route>(.|\n)+)\n-(?P<dest>[A-Z]{4})(?P<estt>\d{4})\s?(?P<alter>(\s[A-Z]{4})+)\n?-([A-Z]{3}\/(?:[A-Z]{4}\d{4}\s?)+)?(?P<other>(?m)[A-Z]{3}\/(.|\n)*)\)$)";
inline constexpr std::string_view kCnlPattern =
    R"(^\((?P<category>[A-Z]{3})-(?P<number>\w+\d+)-?(?P<dep>[A-Z]{4})?-?(?<arr>[A-Z]{4})\)$)";
inline constexpr std::string_view kDlaPattern =
    R"(^\((?P<category>[A-Z]{3})-(?P<number>\w+\d+)-?(?P<dep>[A-Z]{4})(?P<dep_time>\d{4})?-?(?<arr>[A-Z]{4})(?<arr_time>\d{4})?\)$)";
inline constexpr std::string_view kCategoryPattern =
    R"(\((?P<category>[A-Z]+)-)";

inline constexpr std::string_view kNavPattern = R"((?m)NAV\/(?P<nav>\w+))";
inline constexpr std::string_view kRemarkPattern = R"((?s)RMK\/(?P<remark>.*))";
inline constexpr std::string_view kSelPattern = R"((?m)SEL\/(?P<sel>\w+))";
inline constexpr std::string_view kPbnPattern =
    R"((?m)PBN\/(?P<pbn>[A-Z0-9]+))";
inline constexpr std::string_view kEetPattern =
    R"((?s)(-?EET\/(?P<eet>(?:[A-Z]{4}\d{4}\s*)+)))";
inline constexpr std::string_view kPerformancePattern =
    R"((?s)-?PER\/(?P<per>\w))";
inline constexpr std::string_view kRegPattern =
    R"((?m)REG\/(?P<reg>[A-Z0-9]+))";
inline constexpr std::string_view kReroutePattern =
    R"((?m)RIF\/(?P<rif>.*)[A-Z]{3}\/)";

// Every expression of the parsers. Built once, when the process starts
// (before main), and only read afterwards, from any thread. Each search
// asks the pattern's hand-written matcher (strict_patterns.h) first; a
// pattern's RE2 form is compiled only when a search first needs it (its
// matcher declined), so a process that reads telegrams with the other
// profile never compiles them. A pattern RE2 rejects ends the process at
// that point.
struct Expressions {
  static constexpr Regex::Compile kLazy = Regex::Compile::kOnFirstUse;

  // Envelope.
  const Regex emptyLineRemove{kEmptyLineRemovePattern, strict::EmptyLineRemove,
                              kLazy};
  const Regex bodyOnly{kBodyOnlyPattern, strict::BodyOnly, kLazy};
  const Regex originator{kOriginatorPattern, strict::Originator, kLazy};
  // Body catalogue.
  const Regex ArrPatternExpression{kArrPattern, strict::Arr, kLazy};
  const Regex DepPatternExpression{kDepPattern, strict::Dep, kLazy};
  const Regex FplPatternExpression{kFplPattern, strict::Fpl, kLazy};
  const Regex CnlPatternExpression{kCnlPattern, strict::Cnl, kLazy};
  const Regex DlaPatternExpression{kDlaPattern, strict::Dla, kLazy};
  const Regex categoryRegex{kCategoryPattern, strict::Category, kLazy};
  // Items of a flight plan's other information.
  const Regex navPattern{kNavPattern, strict::Nav, kLazy};
  const Regex remarkPattern{kRemarkPattern, strict::Remark, kLazy};
  const Regex selPattern{kSelPattern, strict::Sel, kLazy};
  const Regex pbnPattern{kPbnPattern, strict::Pbn, kLazy};
  const Regex eetPattern{kEetPattern, strict::Eet, kLazy};
  const Regex performancePattern{kPerformancePattern, strict::Performance,
                                 kLazy};
  const Regex regPattern{kRegPattern, strict::Reg, kLazy};
  const Regex reroutePattern{kReroutePattern, strict::Reroute, kLazy};
};

// The process-wide compiled expressions.
const Expressions& expressions();

}  // namespace parsers

#endif  // INTERNAL_PARSERS_CONSTANTS_H_
