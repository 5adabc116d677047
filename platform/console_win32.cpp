#include <windows.h>

#include "platform/console.hpp"

namespace platform {

namespace {

// GetConsoleMode succeeds only on a console handle, not on files or pipes.
bool is_console(HANDLE h, DWORD* mode) {
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, mode) != 0;
}

}  // namespace

bool stdout_is_console() {
    DWORD mode = 0;
    return is_console(::GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

void prepare_console() {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!is_console(out, &mode)) return;
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace platform
