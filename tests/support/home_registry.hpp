// The throw-away homes of one program: where each is made, how it is
// registered for the interrupt cleanup, and how a later program finds and
// removes a home whose program was killed outright.
//
// Beside each home "<dir>/<name>" lies its owner file "<dir>/<name>.lock",
// locked (flock / LockFileEx) by the program that made the home for as long
// as the home exists. The system drops that lock the moment its holder ends,
// however it ends, so a lock that can be taken proves the owner is gone.
// The owner file is made and locked before the home, and removed only once
// the home is gone: a home that could not be removed whole keeps its owner
// file, unlocked, so that every later program tries it again.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace stream_hook {

// What removing a home of a registry came to, for the program to name.
// A home is made with its identity recorded (platform::directory_identity);
// when the directory at the home's path is not that one at removal time
// (the tool moved the home, and maybe made another at its name), whatever
// is at the path is removed as ever, and the directory with that identity
// is looked for among the direct entries of the directory that holds homes.
struct HomeRemoval {
    enum class Moved {
        no,             // the home was where it was made
        removed_there,  // found at `found[0]`, and removed there (what stayed of it is in `left`)
        left_there,     // `found` has its identity, but may not be it: left as it is
        not_found,      // nothing with its identity is there any more
    };

    std::string home;              // where it was made
    platform::RemovalReport left;  // what stayed
    Moved moved = Moved::no;
    std::vector<std::string> found;

    // Nothing stayed and nothing is to be said.
    bool complete() const { return left.complete() && moved == Moved::no; }
};

class HomeRegistry {
public:
    // What stayed of a home of this registry that create() or close() could
    // not remove whole, or that was not where it was made, for the program
    // to name (remove() returns it).
    using LeftBehind = std::function<void(HomeRemoval)>;

    // Homes are named "<prefix><process id>_<16 random hex digits>".
    explicit HomeRegistry(std::string prefix, LeftBehind left_behind = {})
        : prefix_(std::move(prefix)), left_behind_(std::move(left_behind)) {}
    HomeRegistry(const HomeRegistry&) = delete;
    HomeRegistry& operator=(const HomeRegistry&) = delete;

    // The owner file of the home at `home`.
    static std::string owner_file(std::string_view home);

    using Fill = std::function<platform::Result<void>(const std::string& home)>;

    // Makes the locked owner file and a fresh, owner-only home directly in
    // `parent`, runs `fill(home)`, and registers the home, all under one
    // lock that close() takes too: an interrupt sees either no home or a
    // whole registered one. A failing fill removes what was made (what stays
    // of it goes to `left_behind`) and its error comes back. Once closing has begun, nothing is made and an
    // Interrupted error comes back.
    platform::Result<std::string> create(std::string_view parent, const Fill& fill);

    // Removes the home at `path` with everything in it, then, when it is
    // gone, its owner file, then lets go of the lock (a home that stays keeps
    // its owner file for a later program to try again). A path that was
    // never registered is removed all the same. A home that the tool moved
    // elsewhere in the directory that holds it is removed there (see
    // HomeRemoval): it is the same directory. One it cannot be sure of is
    // left as it is (more than one entry has its identity, or the entry has
    // the name of a home of this registry's prefix, which may be another
    // program's home that took over the identity of one removed meanwhile).
    // Returns what the removal came to.
    HomeRemoval remove(const std::string& path) noexcept;

    // From now on create() is refused. Returns at once: a create() in
    // progress goes on, and close() waits for it.
    void begin_closing() noexcept { closing_.store(true); }
    bool closing() const noexcept { return closing_.load(); }

    // begin_closing(); then, once no create() is in progress, removes every
    // registered home and, where the home is gone, its owner file; what
    // stays goes to `left_behind`.
    void close() noexcept;

    // Removes, from `parent`, every home that a killed program left: only
    // where an owner file with this registry's prefix and ".lock" is a
    // regular file whose lock can be taken now; then the home beside it and,
    // once it is gone, the owner file go, in that order. A directory without
    // an owner file, a locked owner file, a link or another name is never
    // touched. One listing of `parent`; best effort. Returns what stayed of
    // each home that could not be removed whole (its owner file stays too,
    // for the next program), for the caller to name. Does nothing once
    // closing has begun.
    std::vector<platform::RemovalReport> remove_abandoned(std::string_view parent) noexcept;

private:
    struct Home {
        std::string path;
        std::string parent;
        platform::FileLock owner;
        std::optional<platform::DirectoryIdentity> identity;  // none when it could not be read
    };

    // Removes `home`, and the directory it became if the tool moved it.
    HomeRemoval remove_registered(const Home& home) noexcept;

    // Hands what stayed of a home to left_behind_, if anything did.
    void tell(HomeRemoval removal) noexcept;

    std::string prefix_;
    LeftBehind left_behind_;
    std::atomic<bool> closing_{false};
    std::mutex mutex_;  // held while a home is made, registered or removed
    std::vector<Home> homes_;
};

}  // namespace stream_hook
