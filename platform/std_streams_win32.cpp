#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include "platform/std_streams.hpp"

namespace platform {

void occupy_closed_std_streams() noexcept {
    // A missing standard handle is no number a file could take here: a file
    // opened later gets a handle of its own, never STD_OUTPUT_HANDLE's.
}

void set_std_streams_binary() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::size_t write_stdout_direct(std::string_view bytes) {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return done;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!::WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

}  // namespace platform
