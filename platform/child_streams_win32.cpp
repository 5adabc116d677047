// A child's standard streams on Windows: a duplicate of the parent's own
// handle, the NUL device, or a pipe whose parent end is a named pipe server
// (anonymous pipes cannot do overlapped I/O).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <random>
#include <type_traits>

#include "platform/detail/child_streams_win32.hpp"
#include "platform/detail/wait_win32.hpp"

namespace platform::detail {

namespace {

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return sa;
}

// A pipe whose parent end is a named pipe server opened for overlapped I/O
// and whose child end is an ordinary synchronous handle, inheritable so that
// it can go in the handle list. The parent end is never inheritable.
Result<StreamEnds> make_pipe(bool child_reads) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}() ^ ::GetTickCount64()};
    // MinGW frees a thread's slots before running thread_local destructors.
    static_assert(std::is_trivially_destructible_v<decltype(rng)>);
    const DWORD size = 64 * 1024;
    for (int attempt = 0; attempt < 10; ++attempt) {
        wchar_t name[128];
        swprintf(name, std::size(name), L"\\\\.\\pipe\\platform-child-%lu-%u-%016llx", ::GetCurrentProcessId(),
                 counter.fetch_add(1), static_cast<unsigned long long>(rng()));
        const DWORD access = (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) |
                             FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED;
        const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
        OwnedHandle server(owned_or_empty(::CreateNamedPipeW(name, access, mode, 1, size, size, 0, nullptr)));
        if (!server) {
            // A name clash with a pipe of another process: try a new name.
            if (::GetLastError() == ERROR_ACCESS_DENIED || ::GetLastError() == ERROR_PIPE_BUSY) continue;
            return Error::last_os_error();
        }
        SECURITY_ATTRIBUTES sa = inheritable();
        OwnedHandle client(owned_or_empty(::CreateFileW(name, child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &sa,
                                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
        if (!client) return Error::last_os_error();
        return StreamEnds{std::move(client), std::move(server)};
    }
    return Error::custom(ErrorKind::AlreadyExists, "no free pipe name found");
}

}  // namespace

Result<StreamEnds> open_stream(Stdio how, DWORD std_id, bool child_reads) {
    switch (how) {
        case Stdio::inherit: {
            HANDLE own = ::GetStdHandle(std_id);
            if (own == nullptr || own == INVALID_HANDLE_VALUE) return StreamEnds{{}, {}, nullptr};
            // Only inheritable handles may go in the handle list; a copy is
            // made so that our own standard handle stays as it is.
            HANDLE copy = nullptr;
            if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                                   DUPLICATE_SAME_ACCESS)) {
                return StreamEnds{{}, {}, own};
            }
            return StreamEnds{OwnedHandle(copy), {}, nullptr};
        }
        case Stdio::null: {
            SECURITY_ATTRIBUTES sa = inheritable();
            OwnedHandle nul(owned_or_empty(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                                         FILE_ATTRIBUTE_NORMAL, nullptr)));
            if (!nul) return Error::last_os_error();
            return StreamEnds{std::move(nul), {}, nullptr};
        }
        case Stdio::pipe: return make_pipe(child_reads);
    }
    return Error::custom(ErrorKind::InvalidInput, "unknown stream setting");
}

HANDLE child_handle(const StreamEnds& s) { return s.child ? s.child.get() : s.borrowed; }

std::vector<HANDLE> inherited_handles(const StreamEnds& in, const StreamEnds& out, const StreamEnds& err) {
    std::vector<HANDLE> handles;
    for (const StreamEnds* s : {&in, &out, &err}) {
        if (s->child && std::find(handles.begin(), handles.end(), s->child.get()) == handles.end()) {
            handles.push_back(s->child.get());
        }
    }
    return handles;
}

}  // namespace platform::detail
