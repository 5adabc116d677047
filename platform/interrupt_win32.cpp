// Interrupts on Windows: the console calls the control handler on a thread
// of its own for Ctrl+C, Ctrl+Break and a closed console window; the cleanup
// runs there, then the process ends as an interrupted console program does.
#include <windows.h>

#include "platform/detail/interrupt.hpp"
#include "platform/interrupt.hpp"

namespace platform {

void ignore_broken_pipe_signal() {}

void default_child_signal() {}

namespace detail {

namespace {

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            begin_interrupt();
            run_cleanup();
            run_after_cleanup(event == CTRL_C_EVENT       ? "Ctrl+C"
                              : event == CTRL_BREAK_EVENT ? "Ctrl+Break"
                                                          : "console close");
            ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
        default: return FALSE;
    }
}

}  // namespace

// A console event is handed to the handler's own thread at once: there is
// no pending state to look at.
bool interrupt_pending() noexcept { return false; }

// The handler runs on a thread the console starts for it: nothing to start
// here that could fail.
Result<void> start_interrupt_watch() {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    return {};
}

}  // namespace detail
}  // namespace platform
