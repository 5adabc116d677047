// Pipes on Windows: the parent's ends of a child's pipes are named pipes
// opened for overlapped I/O, so that a read can wait on the stop's event
// beside its own and be cancelled; every read and write here works on
// overlapped and synchronous handles alike.
#include <windows.h>

#include <algorithm>
#include <cstddef>

#include "platform/detail/pipe.hpp"
#include "platform/detail/wait_win32.hpp"

namespace platform {

namespace {

// Starts one read or write (`start` issues it with the OVERLAPPED it is
// given) and waits for it to complete; how many bytes it moved.
template <class Start>
Result<DWORD> complete(HANDLE h, Start start) {
    OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return Error::last_os_error();
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD moved = 0;
    if (!start(&ov) && ::GetLastError() != ERROR_IO_PENDING) return Error::last_os_error();
    if (!::GetOverlappedResult(h, &ov, &moved, TRUE)) return Error::last_os_error();
    return moved;
}

Result<DWORD> read_some(HANDLE h, char* buf, DWORD size) {
    return complete(h, [&](OVERLAPPED* ov) { return ::ReadFile(h, buf, size, nullptr, ov); });
}

Result<DWORD> write_some(HANDLE h, const char* buf, DWORD size) {
    return complete(h, [&](OVERLAPPED* ov) { return ::WriteFile(h, buf, size, nullptr, ov); });
}

DWORD clamp_size(std::size_t size) { return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)); }

}  // namespace

Result<std::size_t> ReadPipe::read(char* buf, std::size_t size) {
    if (size == 0) return std::size_t{0};
    for (;;) {
        auto got = read_some(native(), buf, clamp_size(size));
        if (!got) {
            const auto code = got.error().os_code();
            if (code && detail::is_end_of_stream(static_cast<DWORD>(*code))) return std::size_t{0};
            return got.error();
        }
        // A zero-byte write by the other side completes a read with nothing;
        // only the writer's close ends the stream.
        if (got.value() > 0) return static_cast<std::size_t>(got.value());
    }
}

Result<std::size_t> ReadPipe::read(char* buf, std::size_t size, const ReadStop& stop) {
    const HANDLE h = native();
    if (size == 0) return std::size_t{0};
    OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return Error::last_os_error();
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = event.get();
        ::ResetEvent(event.get());
        DWORD got = 0;
        if (!::ReadFile(h, buf, clamp_size(size), nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) {
            if (detail::is_end_of_stream(::GetLastError())) return std::size_t{0};
            return Error::last_os_error();
        }
        for (;;) {
            const auto when = stop.stop_time();
            HANDLE handles[2] = {event.get(), stop.state().wake.native()};
            // Once a stop time is known the wake-up event has done its work
            // (and stays set), so only the time bounds the wait.
            const DWORD r = ::WaitForMultipleObjects(when ? 1 : 2, handles, FALSE, detail::wait_ms(when));
            if (r == WAIT_OBJECT_0) break;
            if (r == WAIT_OBJECT_0 + 1) continue;
            if (r != WAIT_TIMEOUT) return Error::last_os_error();
            if (monotonic_now() < *when) continue;
            ::CancelIoEx(h, &ov);
            if (::GetOverlappedResult(h, &ov, &got, TRUE) && got > 0) return static_cast<std::size_t>(got);
            return Error::custom(ErrorKind::TimedOut, "the read was stopped");
        }
        if (!::GetOverlappedResult(h, &ov, &got, FALSE)) {
            if (detail::is_end_of_stream(::GetLastError())) return std::size_t{0};
            return Error::last_os_error();
        }
        // A zero-byte write by the other side completes a read with nothing;
        // only the writer's close ends the stream.
        if (got > 0) return static_cast<std::size_t>(got);
    }
}

Result<std::size_t> WritePipe::write(const char* buf, std::size_t size) {
    if (size == 0) return std::size_t{0};
    auto put = write_some(native(), buf, clamp_size(size));
    if (!put) return put.error();
    return static_cast<std::size_t>(put.value());
}

namespace detail {

Result<void> open_wake(ReadStop::State& state) {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return Error::last_os_error();
    state.wake = PipeEnd(event);
    return {};
}

void signal_wake(const ReadStop::State& state) { ::SetEvent(state.wake.native()); }

}  // namespace detail
}  // namespace platform
