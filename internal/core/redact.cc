#include "internal/core/redact.h"

#include <algorithm>
#include <vector>

namespace core {

std::string MaskAll(std::string_view text, std::span<const std::string> secrets,
                    std::string_view mask) {
  std::vector<bool> covered(text.size(), false);
  bool any = false;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // Bytes up to `marked` are already marked for this secret, so that
    // overlapping occurrences (a secret of one repeated byte) cost no more
    // than the text is long.
    size_t marked = 0;
    for (size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + 1)) {
      const size_t end = at + secret.size();
      std::fill(
          covered.begin() + static_cast<std::ptrdiff_t>(std::max(at, marked)),
          covered.begin() + static_cast<std::ptrdiff_t>(end), true);
      marked = end;
      any = true;
    }
  }
  if (!any) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (!covered[i]) {
      out += text[i++];
      continue;
    }
    out += mask;
    while (i < text.size() && covered[i]) ++i;
  }
  return out;
}

}  // namespace core
