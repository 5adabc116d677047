#include <windows.h>
#include <shellapi.h>

#include "platform/args.hpp"
#include "platform/detail/wide_win32.hpp"

namespace platform {

Result<std::vector<std::string>> command_line_args(int /*argc*/, char** /*argv*/) {
    // The wide command line keeps every character; argv of main() would have
    // gone through the ANSI code page.
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (argv == nullptr) return Error::last_os_error();
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(detail::to_utf8(argv[i]));
    ::LocalFree(argv);
    return args;
}

}  // namespace platform
