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

void HomeRegistry::tell(HomeRemoval removal) noexcept {
    if (removal.complete() || !left_behind_) return;
    try {
        left_behind_(std::move(removal));
    } catch (...) {
        // Nothing more can be said about it; its owner file still says it.
    }
}

HomeRemoval HomeRegistry::remove_registered(const Home& home) noexcept {
    HomeRemoval removal;
    try {
        removal.home = home.path;
        const auto now = platform::directory_identity(home.path);
        const bool in_place = !home.identity || (now && now.value() == *home.identity);
        removal.left = remove_home(home.path);
        if (in_place) return removal;
        // Whatever the tool put at the name went above; the home itself is
        // looked for by its identity among the entries beside it.
        removal.moved = HomeRemoval::Moved::not_found;
        auto names = platform::directory_entries(home.parent);
        if (!names) return removal;
        std::vector<std::string> homelike;
        for (const std::string& name : names.value()) {
            const std::string path = platform::join_path(home.parent, name);
            const auto id = platform::directory_identity(path);
            if (!id || !(id.value() == *home.identity)) continue;
            removal.found.push_back(path);
            if (is_home_name(prefix_, name)) homelike.push_back(path);
        }
        if (removal.found.empty()) {
            // Something at the name stayed (a mount over the home, say): that
            // is what is named, not a home gone.
            if (platform::exists(home.path)) removal.moved = HomeRemoval::Moved::no;
            return removal;
        }
        if (removal.found.size() > 1 || !homelike.empty()) {
            removal.moved = HomeRemoval::Moved::left_there;
            return removal;
        }
        removal.moved = HomeRemoval::Moved::removed_there;
        platform::RemovalReport there = platform::remove_all(removal.found[0]);
        for (platform::LeftBehind& entry : there.left) removal.left.add(std::move(entry.path), std::move(entry.error));
        removal.left.unlisted += there.unlisted;
    } catch (...) {
        // Out of memory for a name: what was removed stays removed.
    }
    return removal;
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
        auto identity = platform::directory_identity(home);
        const auto unmade = [&] { tell(HomeRemoval{home, remove_home(home), HomeRemoval::Moved::no, {}}); };
        try {
            if (auto filled = fill(home); !filled) {
                unmade();
                return filled.error();
            }
            homes_.push_back(Home{home, std::string(parent), std::move(*owner.value()),
                                  identity ? std::optional(identity.value()) : std::nullopt});
        } catch (...) {
            unmade();
            throw;
        }
        return home;
    }
    return platform::Error::custom(platform::ErrorKind::AlreadyExists, "too many home names already taken");
}

HomeRemoval HomeRegistry::remove(const std::string& path) noexcept {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(homes_.begin(), homes_.end(), [&](const Home& home) { return home.path == path; });
    if (it == homes_.end()) {
        HomeRemoval removal;
        try {
            removal.home = path;
        } catch (...) {
            // Out of memory for the name: the removal goes on without it.
        }
        removal.left = platform::remove_all(path);
        return removal;
    }
    HomeRemoval removal = remove_registered(*it);
    homes_.erase(it);
    return removal;
}

void HomeRegistry::close() noexcept {
    begin_closing();
    std::lock_guard lock(mutex_);
    for (const Home& home : homes_) tell(remove_registered(home));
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
