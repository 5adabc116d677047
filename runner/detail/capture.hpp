// Runner internals; programs include runner/runner.hpp instead.
//
// Per-thread output capture: what a test's threads print through std::cout,
// std::cerr and std::clog, and the failure reports raised on them, go into
// the test's own buffer instead of the console.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace runner::detail {

// One growable byte buffer, shared by a test's thread and every thread it
// starts.
class Capture {
public:
    void append(std::string_view bytes);
    std::string contents() const;

private:
    mutable std::mutex mutex_;
    std::string bytes_;
};

// The calling thread's capture; null when its output goes to the console.
const std::shared_ptr<Capture>& current_capture();
void set_current_capture(std::shared_ptr<Capture> capture);

// Puts the routing stream buffers on std::cout, std::cerr and std::clog.
// Idempotent; the buffers stay for the rest of the process, because detached
// threads may still print while static objects are being destroyed.
void install_capture_streams();

}  // namespace runner::detail
