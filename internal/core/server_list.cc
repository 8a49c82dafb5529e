/*
 * Cuts a list at its commas in one pass, yielding views rather than copies, so the list's text
 * must outlive the result.
 */
#include "internal/core/server_list.h"

namespace core {

std::vector<std::string_view> SplitServerList(std::string_view urls) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = urls.find(',');
    std::string_view one = urls.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) out.push_back(one);
    // The last entry has no comma; npos made substr take the rest.
    if (comma == std::string_view::npos) break;
    urls.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace core
