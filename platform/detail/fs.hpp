// The file-system code's hook for tests. Not for users of the platform layer.
#pragma once

#include <functional>
#include <string>

namespace platform::detail {

// When set, remove_all calls it with the path of each entry it has listed,
// just before it opens that entry, so that a test can change the tree in
// that window.
extern std::function<void(const std::string&)> remove_all_hook;

}  // namespace platform::detail
