/*
 * Diverts what a thread prints into that thread's Capture. install_capture_streams puts a
 * RoutingBuf on each standard output stream, which checks the thread-local pointer on every write:
 * when set, the bytes go to that Capture under its mutex, otherwise to the original buffer.
 * CaptureScope sets the pointer and puts the previous one back, so scopes must nest and end on the
 * thread that began them.
 */
#include "runner/detail/capture.hpp"

#include <iostream>
#include <streambuf>
#include <type_traits>

namespace runner::detail {

void Capture::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    bytes_.append(bytes);
}

// Text and flag change under one lock, so whoever sees the flag set also finds the report in
// contents().
void Capture::append_failure_report(std::string_view report) {
    std::lock_guard lock(mutex_);
    bytes_.append(report);
    failure_report_ = true;
}

std::string Capture::contents() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

bool Capture::holds_failure_report() const {
    std::lock_guard lock(mutex_);
    return failure_report_;
}

namespace {

// Plain pointers only: see CaptureScope.
thread_local Capture* thread_capture = nullptr;
static_assert(std::is_trivially_destructible_v<decltype(thread_capture)>);

// Unbuffered, so every write is routed by the thread that makes it: into
// that thread's capture when it has one, else straight to the real stream.
class RoutingBuf final : public std::streambuf {
public:
    explicit RoutingBuf(std::streambuf* real) : real_(real) {}

protected:
    int_type overflow(int_type ch) override {
        // An eof argument carries no character; the result must differ from eof, which would mean
        // failure.
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (Capture* capture = thread_capture) {
            capture->append(std::string_view(s, static_cast<std::size_t>(n)));
            return n;
        }
        return real_->sputn(s, n);
    }

    int sync() override { return thread_capture ? 0 : real_->pubsync(); }

private:
    std::streambuf* real_;
};

}  // namespace

Capture* current_capture() { return thread_capture; }

CaptureScope::CaptureScope(std::shared_ptr<Capture> capture)
    : capture_(std::move(capture)), previous_(thread_capture) {
    thread_capture = capture_.get();
}

// The slot is reset before the member capture_ lets go of its reference, so it never points to a
// Capture this scope has freed.
CaptureScope::~CaptureScope() { thread_capture = previous_; }

void install_capture_streams() {
    static std::once_flag once;
    // A second run would wrap the routing buffers in another pair.
    std::call_once(once, [] {
        // Deliberately never freed: see the header.
        auto* out = new RoutingBuf(std::cout.rdbuf());
        auto* err = new RoutingBuf(std::cerr.rdbuf());
        std::cout.rdbuf(out);
        std::cerr.rdbuf(err);
        std::clog.rdbuf(err);
    });
}

}  // namespace runner::detail
