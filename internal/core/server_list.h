#ifndef INTERNAL_CORE_SERVER_LIST_H_
#define INTERNAL_CORE_SERVER_LIST_H_

#include <string_view>
#include <vector>

namespace core {

// The entries of a comma-separated list of server URLs, each trimmed of
// spaces, empty entries left out: " a, ,b" is {"a", "b"}. The views point
// into `urls`.
std::vector<std::string_view> SplitServerList(std::string_view urls);

}  // namespace core

#endif  // INTERNAL_CORE_SERVER_LIST_H_
