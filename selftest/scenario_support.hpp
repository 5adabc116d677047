// What the end-to-end tests share: host paths as the program sees them,
// and what a run left behind.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"

namespace {

namespace fs = std::filesystem;

// Build-time paths are host paths; a Windows build under wine sees the host
// file system as drive Z:.
inline std::string native(std::string path) {
    if (platform::path_separator == '\\' && !path.empty() && path.front() == '/') {
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        path = "Z:" + path;
    }
    return path;
}

inline std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::u8path(dir), ec)) names.push_back(e.path().filename().string());
    return names;
}

// Processes whose environment mentions `marker` (Linux only; elsewhere no
// answer).
inline std::optional<int> processes_mentioning(const std::string& marker) {
    std::error_code ec;
    if (!fs::exists("/proc/self/environ", ec)) return std::nullopt;
    int count = 0;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream env(e.path() / "environ", std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        if (all.find(marker) != std::string::npos) ++count;
    }
    return count;
}

}  // namespace
