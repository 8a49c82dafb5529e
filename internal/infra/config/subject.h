#ifndef INTERNAL_INFRA_CONFIG_SUBJECT_H_
#define INTERNAL_INFRA_CONFIG_SUBJECT_H_

#include <string_view>

namespace config {

// Messaging subjects are dot-separated tokens; in a pattern "*" stands for
// any one token and a final ">" for one or more tokens.

// True when some subject matches both patterns.
bool SubjectsOverlap(std::string_view a, std::string_view b);

// True when `subject`, taken literally, matches `pattern`.
bool SubjectMatches(std::string_view pattern, std::string_view subject);

}  // namespace config

#endif  // INTERNAL_INFRA_CONFIG_SUBJECT_H_
