// File-system parts that are the same on every platform.
#include "platform/fs.hpp"

namespace platform {

Error not_a_regular_file() {
    return Error::custom(ErrorKind::InvalidInput, "not a regular file (a named pipe, a device or a directory)");
}

}  // namespace platform
