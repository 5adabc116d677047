/*
 * Sends a whole buffer by repeating partial writes, stopping at the first error.
 */
#include "platform/process.hpp"

namespace platform {

Result<void> WritePipe::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = write(bytes.data(), bytes.size());
        if (!n) return n.error();
        // A zero-byte write would otherwise loop forever.
        if (n.value() == 0) return Error::custom(ErrorKind::Other, "failed to write whole buffer");
        bytes.remove_prefix(n.value());
    }
    return {};
}

}  // namespace platform
