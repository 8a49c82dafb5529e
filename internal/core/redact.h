#ifndef INTERNAL_CORE_REDACT_H_
#define INTERNAL_CORE_REDACT_H_

#include <span>
#include <string>
#include <string_view>

namespace core {

// `text` with every occurrence of each of `secrets` hidden: each run of
// bytes that some occurrence covers (occurrences may overlap or touch)
// becomes one `mask`. Occurrences are found in `text` as given, so a mask
// never takes part in a match and the result is at most the size of `text`
// plus one mask per run. Empty secrets are ignored.
std::string MaskAll(std::string_view text, std::span<const std::string> secrets,
                    std::string_view mask);

}  // namespace core

#endif  // INTERNAL_CORE_REDACT_H_
