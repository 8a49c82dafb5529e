/*
 * Builds the shared Expressions on the first call and never destroys it.
 */
#include "internal/parsers/constants.h"

namespace parsers {

const Expressions& expressions() {
  static const Expressions* const compiled = new Expressions();
  return *compiled;
}

}  // namespace parsers
