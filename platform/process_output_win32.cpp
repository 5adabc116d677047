// A child's output drained on Windows: one overlapped read in flight on
// each of its output pipes, and one wait for whichever completes first or
// for the child's end.
#include <windows.h>

#include <optional>
#include <string>

#include "platform/detail/process.hpp"
#include "platform/detail/wait_win32.hpp"

namespace platform::detail {

// One overlapped read in flight per open pipe; one wait for whichever
// completes first (or for the child's end). Reads still in flight when the
// pump goes are cancelled and waited for before their buffers go away.
struct OutputPump {
    struct Source {
        std::optional<ReadPipe>* pipe = nullptr;
        OwnedHandle event;
        OVERLAPPED ov{};
        bool pending = false;
        char buf[64 * 1024];
    };
    Source sources[2];
    HANDLE process = nullptr;

    void cancel_all() {
        for (Source& s : sources) {
            if (!s.pending) continue;
            const HANDLE h = (*s.pipe)->native();
            DWORD ignored = 0;
            ::CancelIoEx(h, &s.ov);
            ::GetOverlappedResult(h, &s.ov, &ignored, TRUE);
            s.pending = false;
        }
    }
};

void OutputPumpDeleter::operator()(OutputPump* pump) const noexcept {
    pump->cancel_all();
    delete pump;
}

namespace {

// Starts the next read on `s`; false once the stream has ended.
Result<bool> start_read(OutputPump::Source& s) {
    s.ov = OVERLAPPED{};
    s.ov.hEvent = s.event.get();
    if (::ReadFile((*s.pipe)->native(), s.buf, sizeof s.buf, nullptr, &s.ov) || ::GetLastError() == ERROR_IO_PENDING) {
        s.pending = true;
        return true;
    }
    if (is_end_of_stream(::GetLastError())) return false;
    return Error::last_os_error();
}

}  // namespace

Result<OutputPumpPtr> open_output_pump(OutputPipes& pipes, NativeHandle exit_waitable, std::uint32_t) {
    OutputPumpPtr pump(new OutputPump);
    pump->process = exit_waitable;
    for (int i = 0; i < 2; ++i) {
        OutputPump::Source& s = pump->sources[i];
        s.pipe = pipes[i];
        if (!*s.pipe || !(*s.pipe)->is_open()) continue;
        s.event = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!s.event) return Error::last_os_error();
        auto started = start_read(s);
        if (!started) return started.error();
        if (!started.value()) s.pipe->reset();
    }
    return pump;
}

Result<bool> pump_outputs(OutputPump& pump, OutputPipes&, OutputTexts& texts, std::optional<Deadline> until,
                          bool watch_exit) {
    HANDLE events[3];
    int source[3];
    DWORD n = 0;
    for (int i = 0; i < 2; ++i) {
        if (pump.sources[i].pending) {
            events[n] = pump.sources[i].event.get();
            source[n++] = i;
        }
    }
    if (watch_exit && pump.process != nullptr) {
        events[n] = pump.process;
        source[n++] = 2;
    }
    if (n == 0) return false;

    const DWORD r = ::WaitForMultipleObjects(n, events, FALSE, wait_ms(until));
    if (r == WAIT_TIMEOUT) return false;
    if (r >= WAIT_OBJECT_0 + n) return Error::last_os_error();
    const int index = source[r - WAIT_OBJECT_0];
    if (index == 2) return true;
    OutputPump::Source& s = pump.sources[index];
    DWORD got = 0;
    const BOOL ok = ::GetOverlappedResult((*s.pipe)->native(), &s.ov, &got, FALSE);
    s.pending = false;
    if (!ok) {
        if (is_end_of_stream(::GetLastError())) {
            s.pipe->reset();
            return false;
        }
        return Error::last_os_error();
    }
    texts[index]->append(s.buf, got);
    auto started = start_read(s);
    if (!started) return started.error();
    if (!started.value()) s.pipe->reset();
    return false;
}

}  // namespace platform::detail
