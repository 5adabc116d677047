// Access lists for the objects that contain a run (detail/access_win32.hpp).
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/detail/access_win32.hpp"
#include "platform/handle.hpp"

namespace platform::detail {

// The current user's SID as text ("S-1-5-21-...").
Result<std::wstring> current_user_sid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return Error::last_os_error();
    const OwnedHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<LONGLONG> buf(size / sizeof(LONGLONG) + 1);
    if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), static_cast<DWORD>(buf.size() * sizeof(LONGLONG)),
                               &size)) {
        return Error::last_os_error();
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        return Error::last_os_error();
    }
    const LocalMemory owned(text);
    return std::wstring(text);
}

namespace {

// What a process of the same user may do to this one: wait for it, ask
// whether it still runs and when it started (a file lock's holder is
// checked so), and end it, which ends its runs with it.
constexpr DWORD others_may = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;

}  // namespace

Result<void> allow_only(HANDLE object, DWORD access) {
    auto sid = current_user_sid();
    if (!sid) return sid.error();
    wchar_t mask[16];
    std::swprintf(mask, std::size(mask), L"0x%lx", static_cast<unsigned long>(access));
    // Protected (P): nothing is inherited into it. OW is OWNER RIGHTS.
    const std::wstring sddl = std::wstring(L"D:P(A;;") + mask + L";;;" + sid.value() + L")(A;;" + mask + L";;;OW)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        return Error::last_os_error();
    }
    const LocalMemory owned(sd);
    if (!::SetKernelObjectSecurity(object, DACL_SECURITY_INFORMATION, sd)) return Error::last_os_error();
    return {};
}

Result<void> guard_this_process() {
    static std::mutex mutex;
    static bool guarded = false;
    std::lock_guard lock(mutex);
    if (guarded) return {};
    // The pseudo handle has every right to this process, WRITE_DAC included.
    if (auto r = allow_only(::GetCurrentProcess(), others_may); !r) return r;
    guarded = true;
    return {};
}

}  // namespace platform::detail
