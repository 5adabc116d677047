// What file_lock.cpp asks of each platform twin.
#pragma once

#include <optional>
#include <string_view>

#include "platform/handle.hpp"
#include "platform/result.hpp"

namespace platform::detail {

// Opens the file at `path` for locking, never following a link in its
// place. With `create_new` the file is made and must not exist yet;
// otherwise it must exist and be a regular file. Nothing when that does not
// hold.
Result<std::optional<OwnedHandle>> open_lock_file(std::string_view path, bool create_new);

// Takes the exclusive lock on the open file without waiting; false when
// another holder has a lock on it.
Result<bool> try_lock_exclusive(NativeHandle h);

// True when `path` names the very file open as `h`.
Result<bool> names_open_file(std::string_view path, NativeHandle h);

}  // namespace platform::detail
