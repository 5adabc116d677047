#include <unistd.h>

#include "platform/handle.hpp"

namespace platform {

void OwnedHandle::reset() noexcept {
    // Linux releases the descriptor even when close() is interrupted, so it
    // is never retried.
    if (is_open()) ::close(release());
}

}  // namespace platform
