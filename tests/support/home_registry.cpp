#include "tests/support/home_registry.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace stream_hook {

namespace {

constexpr std::string_view owner_suffix = ".lock";

// Names are guessed at by nobody and never left over from an earlier process
// of the same id: 64 random bits beside the process id.
std::string random_home_name(const std::string& prefix) {
    std::random_device random;
    const std::uint64_t bits = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    std::string name = prefix + std::to_string(platform::current_process_id()) + "_";
    for (int shift = 60; shift >= 0; shift -= 4) name += "0123456789abcdef"[(bits >> shift) & 0xf];
    return name;
}

// Whether `name` is of the exact form random_home_name gives: the prefix,
// a process id (decimal, no leading zero), '_' and 16 lowercase hex digits.
// Nothing else is ever taken for a home, whatever it starts with.
bool is_home_name(std::string_view prefix, std::string_view name) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    const auto underscore = name.find('_');
    if (underscore == std::string_view::npos) return false;
    const std::string_view pid = name.substr(0, underscore);
    const std::string_view bits = name.substr(underscore + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
    return !pid.empty() && pid.size() <= 10 && pid.front() != '0' &&
           std::all_of(pid.begin(), pid.end(), digit) && bits.size() == 16 &&
           std::all_of(bits.begin(), bits.end(), hex);
}

// Removes the home at `home` with everything in it, then, only once it is
// gone, its owner file; the lock goes when its holder drops it. A home that
// stays keeps its owner file: a later program finds the lock free and tries
// again, and says so if it cannot either. Gone means the removal left
// nothing and nothing is at the name afterwards (a helper may make it anew).
platform::RemovalReport remove_home(const std::string& home) noexcept {
    platform::RemovalReport left = platform::remove_all(home);
    if (left.complete() && platform::exists(home)) {
        left.add(home, platform::Error::custom(platform::ErrorKind::Other, "made again while it was being removed"));
    }
    if (left.complete()) platform::remove_all(HomeRegistry::owner_file(home));
    return left;
}

}  // namespace

void HomeRegistry::tell(platform::RemovalReport left) noexcept {
    if (left.complete() || !left_behind_) return;
    try {
        left_behind_(std::move(left));
    } catch (...) {
        // Nothing more can be said about it; its owner file still says it.
    }
}

std::string HomeRegistry::owner_file(std::string_view home) {
    std::string path(home);
    path += owner_suffix;
    return path;
}

platform::Result<std::string> HomeRegistry::create(std::string_view parent, const Fill& fill) {
    std::lock_guard lock(mutex_);
    if (closing_.load()) {
        return platform::Error::custom(platform::ErrorKind::Interrupted,
                                       "the run is being interrupted: no new home is made");
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string home = platform::join_path(parent, random_home_name(prefix_));
        // Locked before the home exists, so no other program ever sees the
        // home without a live owner. Nothing comes back when the name is
        // taken, or when a sweeping program removed the new owner file
        // before it was locked: another name then.
        auto owner = platform::FileLock::try_create_new(owner_file(home));
        if (!owner) return owner.error();
        if (!owner.value()) continue;
        (void)owner.value()->replace_content(std::to_string(platform::current_process_id()) + "\n");
        if (auto made = platform::create_private_dir(home); !made) {
            platform::remove_all(owner_file(home));
            if (made.error().kind() == platform::ErrorKind::AlreadyExists) continue;
            return made.error();
        }
        try {
            if (auto filled = fill(home); !filled) {
                tell(remove_home(home));
                return filled.error();
            }
            homes_.push_back(Home{home, std::move(*owner.value())});
        } catch (...) {
            tell(remove_home(home));
            throw;
        }
        return home;
    }
    return platform::Error::custom(platform::ErrorKind::AlreadyExists, "too many home names already taken");
}

platform::RemovalReport HomeRegistry::remove(const std::string& path) noexcept {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(homes_.begin(), homes_.end(), [&](const Home& home) { return home.path == path; });
    if (it == homes_.end()) return platform::remove_all(path);
    platform::RemovalReport left = remove_home(path);
    homes_.erase(it);
    return left;
}

void HomeRegistry::close() noexcept {
    begin_closing();
    std::lock_guard lock(mutex_);
    for (const Home& home : homes_) tell(remove_home(home.path));
    homes_.clear();
}

std::vector<platform::RemovalReport> HomeRegistry::remove_abandoned(std::string_view parent) noexcept {
    std::vector<platform::RemovalReport> stayed;
    if (closing_.load()) return stayed;
    try {
        auto names = platform::directory_entries(parent);
        if (!names) return stayed;
        for (const std::string& name : names.value()) {
            if (!name.ends_with(owner_suffix) ||
                !is_home_name(prefix_, std::string_view(name).substr(0, name.size() - owner_suffix.size()))) {
                continue;
            }
            const std::string owner_path = platform::join_path(parent, name);
            // Taken only when no owner holds it, and only on the regular file
            // that is at this name right now.
            auto owner = platform::FileLock::try_existing(owner_path);
            if (!owner || !owner.value()) continue;
            platform::RemovalReport left = remove_home(owner_path.substr(0, owner_path.size() - owner_suffix.size()));
            if (!left.complete()) stayed.push_back(std::move(left));
        }
    } catch (...) {
        // Out of memory for a name: what was removed stays removed, and what
        // stays keeps its owner file for the next program.
    }
    return stayed;
}

}  // namespace stream_hook
