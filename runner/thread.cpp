#include <atomic>
#include <system_error>
#include <thread>

#include "runner/detail/capture.hpp"
#include "runner/detail/failure_report.hpp"
#include "runner/runner.hpp"

namespace runner {

struct Thread::State {
    std::thread thread;
    std::atomic<bool> failed{false};
};

Thread::Thread(std::shared_ptr<State> s) : state_(std::move(s)) {}
Thread::Thread(Thread&&) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (state_ && state_->thread.joinable()) state_->thread.detach();
        state_ = std::move(other.state_);
    }
    return *this;
}

Thread::~Thread() {
    if (state_ && state_->thread.joinable()) state_->thread.detach();
}

bool Thread::join() {
    if (!state_ || !state_->thread.joinable()) return false;
    state_->thread.join();
    return !state_->failed.load();
}

namespace {

// A share in the calling thread's capture, which keeps it alive for as long
// as a thread started now may print, even past the end of its test.
std::shared_ptr<detail::Capture> parent_capture() {
    detail::Capture* capture = detail::current_capture();
    return capture ? capture->shared_from_this() : nullptr;
}

}  // namespace

platform::Result<Thread> spawn_thread(std::function<void()> body) {
    auto state = std::make_shared<Thread::State>();
    try {
        // The child takes over the parent's capture as part of its start; it
        // bears no runner name, so its reports say "<unnamed>".
        state->thread = std::thread(
            [state_ref = state, capture = parent_capture(), body = std::move(body)]() mutable {
                const detail::CaptureScope scope(std::move(capture));
                if (detail::run_guarded(body).failed) state_ref->failed.store(true);
            });
    } catch (const std::system_error& e) {
        return platform::Error::from_error_code(e.code());
    }
    return Thread(std::move(state));
}

}  // namespace runner
