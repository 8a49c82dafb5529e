#include "internal/parsers/pattern.h"

#include "internal/parsers/constants.h"

namespace parsers {

namespace {

CategoryMap BuildBodyPatterns() {
  const Expressions& e = expressions();
  const auto one = [](const Regex& re, const char* comments) {
    return BodyConfig{{PatternConfig{re.pattern(), comments, &re}}};
  };
  CategoryMap map;
  map.emplace("ARR", one(e.ArrPatternExpression, "Pattern for ARR message"));
  map.emplace("DEP", one(e.DepPatternExpression, "Pattern for DEP message"));
  map.emplace("FPL", one(e.FplPatternExpression, "Pattern for FPL message"));
  map.emplace("CNL", one(e.CnlPatternExpression, "Pattern for CNL message"));
  map.emplace("DLA", one(e.DlaPatternExpression, "Pattern for DLA message"));
  return map;
}

// Compiles every expression and fills the category map while the process
// starts, so that a pattern RE2 rejects stops it before main runs and no
// telegram ever waits for compilation.
[[maybe_unused]] const bool kCatalogueBuiltAtStart = (bodyPatterns(), true);

}  // namespace

const CategoryMap& bodyPatterns() {
  static const CategoryMap* const map = new CategoryMap(BuildBodyPatterns());
  return *map;
}

}  // namespace parsers
