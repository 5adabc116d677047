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
class Capture : public std::enable_shared_from_this<Capture> {
public:
    void append(std::string_view bytes);
    // Appends a failure report, and remembers that the test holds one.
    void append_failure_report(std::string_view report);
    std::string contents() const;
    bool holds_failure_report() const;

private:
    mutable std::mutex mutex_;
    std::string bytes_;
    bool failure_report_ = false;
};

// The calling thread's capture; null when its output goes to the console.
Capture* current_capture();

// Routes the calling thread's output into `capture` (or, when null, to the
// console) for the scope's lifetime, and keeps the capture alive that long.
// The thread-local slot holds only a plain pointer: with MinGW's emulated
// thread-local storage a thread's slots are freed before its thread_local
// destructors run, so an owning thread_local would be destroyed from freed
// memory (and crash once that memory is reused) when its thread ends.
class CaptureScope {
public:
    explicit CaptureScope(std::shared_ptr<Capture> capture);
    ~CaptureScope();
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;

private:
    std::shared_ptr<Capture> capture_;
    Capture* previous_;
};

// Puts the routing stream buffers on std::cout, std::cerr and std::clog.
// Idempotent; the buffers stay for the rest of the process, because detached
// threads may still print while static objects are being destroyed.
void install_capture_streams();

}  // namespace runner::detail
