/*
 * Looks SetThreadDescription up at run time instead of linking to it, so the program still starts
 * on a system without it; naming a thread then does nothing.
 */
#include <windows.h>

#include "platform/detail/wide_win32.hpp"
#include "platform/thread.hpp"

namespace platform {

namespace {

using DescriptionSetter = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on, in KernelBase first.
DescriptionSetter find_description_setter() {
    for (const wchar_t* dll : {L"kernelbase.dll", L"kernel32.dll"}) {
        // Finds only modules already loaded and takes no reference, so there is nothing to free.
        if (HMODULE m = ::GetModuleHandleW(dll)) {
            if (auto f = reinterpret_cast<DescriptionSetter>(
                    reinterpret_cast<void*>(::GetProcAddress(m, "SetThreadDescription")))) {
                return f;
            }
        }
    }
    return nullptr;
}

}  // namespace

std::uint64_t current_thread_id() { return ::GetCurrentThreadId(); }

void set_current_thread_name(std::string_view name) {
    // Looked up once; threads may race here, as initialising a local static is thread-safe.
    static const DescriptionSetter set = find_description_setter();
    if (set == nullptr) return;
    auto wide = detail::to_wide(name, "thread name");
    if (!wide) return;
    set(::GetCurrentThread(), wide.value().c_str());
}

}  // namespace platform
