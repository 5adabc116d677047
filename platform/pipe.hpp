// Pipes: the ends a parent keeps of a child's standard streams, their reads
// and writes, and a stop that bounds blocking reads from another thread.
//
// The ends this layer makes (Child::spawn, ReadStop) are close-on-exec / not
// inheritable: no child ever holds one it was not given.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/handle.hpp"
#include "platform/result.hpp"

namespace platform {

// One end of a pipe: owns its handle and closes it on destruction.
// Move-only.
class PipeEnd {
public:
    PipeEnd() = default;
    explicit PipeEnd(NativeHandle h) : h_(h) {}

    bool is_open() const { return h_.is_open(); }
    NativeHandle native() const { return h_.get(); }
    void close() noexcept { h_.reset(); }

private:
    OwnedHandle h_;
};

// Bounds blocking reads from another thread: once its stop time has come,
// a read given this stop ends with TimedOut instead of waiting on. Copies
// share one state. Used where a reader must not wait for ever on a pipe that
// something else (a helper a tool left behind) may hold open.
class ReadStop {
public:
    static Result<ReadStop> create();

    // Reads end from `when` on; only the earliest time set counts. Safe from
    // any thread, and wakes a read that is already waiting.
    void stop_at(Deadline when) const;
    // The stop time, once one was set.
    std::optional<Deadline> stop_time() const;

    struct State;
    const State& state() const { return *state_; }

private:
    explicit ReadStop(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// The read end of a pipe.
class ReadPipe : public PipeEnd {
public:
    using PipeEnd::PipeEnd;
    // Reads at most `size` bytes; 0 means the end of the stream. Interrupted
    // reads are repeated.
    Result<std::size_t> read(char* buf, std::size_t size);
    // The same, but ends with TimedOut once `stop`'s time has come.
    Result<std::size_t> read(char* buf, std::size_t size, const ReadStop& stop);
};

// The write end of a pipe. Writing after the reader has gone is a BrokenPipe
// error, never a signal.
class WritePipe : public PipeEnd {
public:
    using PipeEnd::PipeEnd;
    // Writes some bytes (at least one unless `size` is 0). Interrupted writes
    // are repeated.
    Result<std::size_t> write(const char* buf, std::size_t size);
    // Writes every byte, continuing partial writes; a write that accepts
    // nothing is an error.
    Result<void> write_all(std::string_view bytes);
};

}  // namespace platform
