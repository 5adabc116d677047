#include "platform/detail/command_line_win32.hpp"

#include <windows.h>

#include <algorithm>

namespace platform::detail {

std::string quote_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless they precede a quote: then each one
        // is doubled, and the quote itself escaped.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        out += c;
        backslashes = 0;
    }
    // The closing quote follows: a trailing run must not escape it.
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

Result<std::string> build_command_line(std::string_view program, const std::vector<std::string>& args) {
    if (program.find('"') != std::string_view::npos) {
        return Error::custom(ErrorKind::InvalidInput, "program path contains a quotation mark");
    }
    std::string line;
    const bool blank = program.empty() || program.find_first_of(" \t") != std::string_view::npos;
    if (blank) line += '"';
    line += program;
    if (blank) line += '"';
    for (const auto& a : args) {
        line += ' ';
        line += quote_argument(a);
    }
    return line;
}

namespace {

// The name part of "NAME=value". Entries such as "=C:=C:\dir" (the
// per-drive working directories) have a name that starts with '='.
std::wstring_view name_of(std::wstring_view entry) {
    const auto eq = entry.find(L'=', 1);
    return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

int compare_names(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                  TRUE);
}

}  // namespace

Result<std::vector<std::wstring>> merge_environment(
    std::vector<std::wstring> entries, const std::vector<std::pair<std::wstring, std::wstring>>& changes) {
    for (const auto& [name, value] : changes) {
        if (name.empty() || name.find(L'=') != std::wstring::npos) {
            return Error::custom(ErrorKind::InvalidInput,
                                 "environment variable name is empty or contains '='");
        }
        std::erase_if(entries, [&](const std::wstring& e) { return compare_names(name_of(e), name) == CSTR_EQUAL; });
        entries.push_back(name + L"=" + value);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return compare_names(name_of(a), name_of(b)) == CSTR_LESS_THAN;
    });
    return entries;
}

std::wstring environment_block(const std::vector<std::wstring>& entries) {
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    // An empty block still needs its two terminating NULs.
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return block;
}

}  // namespace platform::detail
