// The parts of pipe handling that are the same on every platform: writing a
// whole buffer, and the stop time of bounded reads. The twins (pipe_posix.cpp,
// pipe_win32.cpp) read, write and wake.
#include "platform/detail/pipe.hpp"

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

Result<ReadStop> ReadStop::create() {
    auto state = std::make_shared<State>();
    if (auto opened = detail::open_wake(*state); !opened) return opened.error();
    return ReadStop(std::move(state));
}

void ReadStop::stop_at(Deadline when) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->when && *state_->when <= when) return;
        state_->when = when;
    }
    detail::signal_wake(*state_);
}

std::optional<Deadline> ReadStop::stop_time() const {
    std::lock_guard lock(state_->mutex);
    return state_->when;
}

}  // namespace platform
