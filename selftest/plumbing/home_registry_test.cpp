// The homes' life cycle: each home with its locked owner file beside it,
// made and registered in one step that an interrupt cleanup waits for, and
// the homes of killed programs removed by a later one, nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/detail/fs.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "runner/runner.hpp"
#include "tests/support/home_registry.hpp"

namespace fs = std::filesystem;
using stream_hook::HomeRegistry;

namespace {

constexpr const char* prefix = "stream_hook_race_";

std::vector<std::string> sorted_entries(const std::string& dir) {
    auto names = platform::directory_entries(dir);
    EXPECT_TRUE(names) << names.error().describe();
    if (!names) return {};
    std::sort(names.value().begin(), names.value().end());
    return names.value();
}

std::string base_name(const std::string& path) { return fs::u8path(path).filename().string(); }

// A fresh directory standing in for the OS temporary directory.
class HomeRegistryTest : public testing::Test {
protected:
    void SetUp() override {
        auto d = platform::create_temp_dir("home_registry_test_");
        ASSERT_TRUE(d) << d.error().describe();
        dir_ = d.value();
    }
    void TearDown() override { platform::remove_all(dir_); }
    std::string path(std::string_view name) const { return platform::join_path(dir_, name); }

    // A fill that writes one file into the home.
    static platform::Result<void> one_file(const std::string& home) {
        return platform::write_file(platform::join_path(home, "made.txt"), "made");
    }

    std::string dir_;
};

TEST_F(HomeRegistryTest, AHomeHasItsLockedOwnerFileBesideItAndBothGoTogether) {
    HomeRegistry homes(prefix);
    auto home = homes.create(dir_, one_file);
    ASSERT_TRUE(home) << home.error().describe();
    const std::string name = base_name(home.value());
    EXPECT_EQ(name.rfind(prefix, 0), 0U) << name;
    EXPECT_EQ(sorted_entries(dir_), (std::vector<std::string>{name, name + ".lock"}));
    EXPECT_EQ(HomeRegistry::owner_file(home.value()), home.value() + ".lock");
    EXPECT_EQ(sorted_entries(home.value()), std::vector<std::string>{"made.txt"}) << "the home holds what fill made";
    EXPECT_TRUE(platform::is_file_locked(HomeRegistry::owner_file(home.value())).value());

    homes.remove(home.value());
    EXPECT_EQ(sorted_entries(dir_), std::vector<std::string>{});
}

TEST_F(HomeRegistryTest, AFailingFillLeavesNothingAndItsErrorComesBack) {
    HomeRegistry homes(prefix);
    auto home = homes.create(dir_, [](const std::string& h) -> platform::Result<void> {
        EXPECT_TRUE(one_file(h));
        return platform::Error::custom(platform::ErrorKind::Other, "fill failed");
    });
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error().message(), "fill failed");
    EXPECT_EQ(sorted_entries(dir_), std::vector<std::string>{});
}

// An interrupt that lands while a home is being made: the cleanup (on
// another thread, as the interrupt thread runs it) waits for the home to be
// whole and registered, then removes it with its owner file; a set-up after
// that is refused and makes nothing. The closer is known to have begun
// inside the window (closing() is set before it waits for the lock), and
// while the window lasts it has removed nothing.
TEST_F(HomeRegistryTest, AnInterruptWhileAHomeIsMadeWaitsForItThenRemovesItAndRefusesLaterOnes) {
    HomeRegistry homes(prefix);
    std::optional<std::thread> closer;
    auto home = homes.create(dir_, [&](const std::string& h) -> platform::Result<void> {
        closer.emplace([&] { homes.close(); });
        while (!homes.closing()) std::this_thread::yield();
        EXPECT_TRUE(platform::exists(h)) << "the cleanup removed the home while it was being made";
        EXPECT_TRUE(platform::exists(HomeRegistry::owner_file(h)));
        return one_file(h);
    });
    ASSERT_TRUE(closer);
    closer->join();
    ASSERT_TRUE(home) << home.error().describe();
    EXPECT_FALSE(platform::exists(home.value()));
    EXPECT_EQ(sorted_entries(dir_), std::vector<std::string>{});

    bool filled = false;
    auto later = homes.create(dir_, [&](const std::string&) -> platform::Result<void> {
        filled = true;
        return {};
    });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind(), platform::ErrorKind::Interrupted) << later.error().describe();
    EXPECT_FALSE(filled);
    EXPECT_EQ(sorted_entries(dir_), std::vector<std::string>{});
}

// What a later program finds in the temporary directory, and whether it
// must stay. Only a home whose owner file has this program's name, is a
// regular file and is held by nobody goes, with its owner file.
enum class Entry {
    dead_owner,          // home + owner file nobody holds: a killed run's
    dead_owner_no_home,  // owner file only: killed before the home was made, or after it was removed
    live_owner,          // home + owner file held by a live registry
    no_owner_file,       // a look-alike home without an owner file
    other_name,          // home + owner file nobody holds, another program's name
    owner_is_directory,  // home + a directory where the owner file would be
    owner_is_link,       // home + a link to an unheld file as the owner file (POSIX)
};

struct Found {
    const char* name;
    Entry entry;
    bool removed;
};

const Found found[] = {
    {"stream_hook_race_1_00000000000000d1", Entry::dead_owner, true},
    {"stream_hook_race_2_00000000000000d2", Entry::dead_owner_no_home, true},
    {"stream_hook_race_3_live", Entry::live_owner, false},
    {"stream_hook_race_4_00000000000000a4", Entry::no_owner_file, false},
    {"other_tool_5_00000000000000d5", Entry::other_name, false},
    {"stream_hook_race_6_00000000000000d6", Entry::owner_is_directory, false},
    // Only the exact form the program makes is taken: a user's folder with
    // the program's prefix and an unheld owner file beside it stays.
    {"stream_hook_race_results", Entry::dead_owner, false},
    {"stream_hook_race_8_00000000000000D8", Entry::dead_owner, false},
    {"stream_hook_race_9_00000000000000d", Entry::dead_owner, false},
#ifndef _WIN32
    {"stream_hook_race_7_00000000000000d7", Entry::owner_is_link, false},
#endif
};

TEST_F(HomeRegistryTest, ALaterProgramRemovesOnlyTheHomesOfOwnersThatAreGone) {
    HomeRegistry live(prefix);
    const std::string outside = path("outside");
    ASSERT_TRUE(platform::create_dirs(outside));
    const std::string parent = path("tmp");
    ASSERT_TRUE(platform::create_dirs(parent));
    std::vector<std::string> kept;
    std::vector<std::string> outside_kept;
    for (const Found& f : found) {
        std::string home = platform::join_path(parent, f.name);
        const std::string owner = home + ".lock";
        if (f.entry == Entry::live_owner) {
            auto made = live.create(parent, one_file);
            ASSERT_TRUE(made) << made.error().describe();
            home = made.value();
        } else if (f.entry != Entry::dead_owner_no_home) {
            ASSERT_TRUE(platform::create_dirs(home));
            ASSERT_TRUE(one_file(home));
        }
        switch (f.entry) {
            case Entry::dead_owner:
            case Entry::dead_owner_no_home:
            case Entry::other_name: ASSERT_TRUE(platform::write_file(owner, "1\n")); break;
            case Entry::owner_is_directory: ASSERT_TRUE(platform::create_dirs(owner)); break;
            case Entry::owner_is_link: {
                const std::string target = platform::join_path(outside, "unheld.lock");
                ASSERT_TRUE(platform::write_file(target, "1\n"));
                std::error_code ec;
                fs::create_symlink(fs::u8path(target), fs::u8path(owner), ec);
                ASSERT_FALSE(ec) << ec.message();
                outside_kept.push_back("unheld.lock");
                break;
            }
            case Entry::live_owner:
            case Entry::no_owner_file: break;
        }
        if (!f.removed) {
            kept.push_back(base_name(home));
            if (platform::exists(HomeRegistry::owner_file(home))) kept.push_back(base_name(home) + ".lock");
        }
    }
    std::sort(kept.begin(), kept.end());

    HomeRegistry later(prefix);
    later.remove_abandoned(parent);
    EXPECT_EQ(sorted_entries(parent), kept);
    for (const std::string& name : kept) {
        if (name.ends_with(".lock")) continue;
        EXPECT_EQ(sorted_entries(platform::join_path(parent, name)), std::vector<std::string>{"made.txt"})
            << name << " was touched";
    }
    EXPECT_EQ(sorted_entries(outside), outside_kept) << "a link's target was touched";
}

// A home that cannot be removed whole keeps its owner file, unlocked, so
// that the next program finds it, tries again and removes both once the
// home can go; the removal names what stayed. Here a file appears in the
// home while it is removed (as from a helper still writing), which holds the
// home in place by construction: the removal's own hook writes it after the
// listing.
enum class Removal {
    own,          // the program's own home, at the end of its run
    close,        // the program's own homes, by the interrupt cleanup
    failed_fill,  // a home whose fill failed, by create()
    sweep,        // an earlier program's home, by the next program
};

struct StuckCase {
    const char* name;
    Removal removal;
};

class HomeThatStays : public HomeRegistryTest, public testing::WithParamInterface<StuckCase> {
protected:
    void TearDown() override {
        platform::detail::remove_all_hook = nullptr;
        HomeRegistryTest::TearDown();
    }
};

TEST_P(HomeThatStays, KeepsItsOwnerFileUntilALaterProgramRemovesItWhole) {
    std::vector<platform::RemovalReport> told;
    HomeRegistry first(prefix, [&](stream_hook::HomeRemoval removal) {
        EXPECT_EQ(removal.moved, stream_hook::HomeRemoval::Moved::no);
        told.push_back(std::move(removal.left));
    });
    std::string home;
    if (GetParam().removal == Removal::sweep) {
        home = path("stream_hook_race_1_00000000000000d1");
        ASSERT_TRUE(platform::create_dirs(home));
        ASSERT_TRUE(one_file(home));
        ASSERT_TRUE(platform::write_file(HomeRegistry::owner_file(home), "1\n"));
    } else if (GetParam().removal != Removal::failed_fill) {
        auto made = first.create(dir_, one_file);
        ASSERT_TRUE(made) << made.error().describe();
        home = made.value();
    }
    int writes = 0;
    platform::detail::remove_all_hook = [&](const std::string& entry) {
        if (!entry.ends_with(platform::join_path("", "made.txt"))) return;
        ++writes;
        const std::string in = entry.substr(0, entry.size() - std::string_view("made.txt").size());
        EXPECT_TRUE(platform::write_file(in + "late.txt", "late"));
    };

    std::vector<platform::RemovalReport> stayed;
    switch (GetParam().removal) {
        case Removal::own: stayed.push_back(first.remove(home).left); break;
        case Removal::close: first.close(); break;
        case Removal::failed_fill: {
            auto made = first.create(dir_, [](const std::string& h) -> platform::Result<void> {
                EXPECT_TRUE(one_file(h));
                return platform::Error::custom(platform::ErrorKind::Other, "fill failed");
            });
            ASSERT_FALSE(made);
            break;
        }
        case Removal::sweep: stayed = HomeRegistry(prefix).remove_abandoned(dir_); break;
    }
    platform::detail::remove_all_hook = nullptr;
    EXPECT_EQ(writes, 1);
    if (GetParam().removal == Removal::close || GetParam().removal == Removal::failed_fill) {
        stayed = std::move(told);
    } else {
        EXPECT_TRUE(told.empty());
    }
    ASSERT_EQ(stayed.size(), 1U);
    ASSERT_EQ(stayed[0].left.size(), 1U);
    if (home.empty()) home = stayed[0].left[0].path;
    EXPECT_EQ(stayed[0].left[0].path, home);
    EXPECT_TRUE(stayed[0].left[0].error.os_code().has_value()) << stayed[0].left[0].error.describe();
    const std::string name = base_name(home);
    EXPECT_EQ(sorted_entries(dir_), (std::vector<std::string>{name, name + ".lock"}));
    EXPECT_EQ(sorted_entries(home), std::vector<std::string>{"late.txt"});
    EXPECT_FALSE(platform::is_file_locked(HomeRegistry::owner_file(home)).value()) << "the owner let go of it";

    // The next program tries again, and this time the home goes, then its
    // owner file.
    EXPECT_TRUE(HomeRegistry(prefix).remove_abandoned(dir_).empty());
    EXPECT_EQ(sorted_entries(dir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Removals, HomeThatStays,
                         testing::Values(StuckCase{"own", Removal::own}, StuckCase{"close", Removal::close},
                                         StuckCase{"failed_fill", Removal::failed_fill},
                                         StuckCase{"sweep", Removal::sweep}),
                         [](const testing::TestParamInfo<StuckCase>& i) { return std::string(i.param.name); });

// A home that the tool moved within the directory that holds homes is
// found there by its identity and removed: it is the same directory. What
// is at its name meanwhile goes as ever. One that may not be it (named as
// another program's home, which could have taken over the identity of a
// directory removed meanwhile) and one moved out of the directory are left
// as they are; the removal says which.
enum class MovedTo {
    beside,            // another name in the same directory
    beside_and_anew,   // the same, and a new directory made at its name
    onto_a_home_name,  // a name of the form of a home of the same prefix
    out,               // a directory outside the one that holds homes
};

struct MovedCase {
    const char* name;
    MovedTo to;
    stream_hook::HomeRemoval::Moved moved;
};

void PrintTo(const MovedCase& c, std::ostream* os) { *os << c.name; }

class MovedHome : public HomeRegistryTest, public testing::WithParamInterface<MovedCase> {};

TEST_P(MovedHome, IsRemovedWhereItWentOrNamed) {
    using Moved = stream_hook::HomeRemoval::Moved;
    const MovedCase& c = GetParam();
    const std::string parent = path("tmp");
    ASSERT_TRUE(platform::create_dirs(parent));
    ASSERT_TRUE(platform::create_dirs(path("elsewhere")));
    HomeRegistry homes(prefix);
    auto made = homes.create(parent, one_file);
    ASSERT_TRUE(made) << made.error().describe();
    const std::string home = made.value();
    std::string moved_to;
    switch (c.to) {
        case MovedTo::beside:
        case MovedTo::beside_and_anew: moved_to = platform::join_path(parent, "moved"); break;
        case MovedTo::onto_a_home_name:
            moved_to = platform::join_path(parent, "stream_hook_race_2_00000000000000aa");
            break;
        case MovedTo::out: moved_to = platform::join_path(path("elsewhere"), "moved"); break;
    }
    ASSERT_TRUE(platform::rename_no_replace(home, moved_to));
    if (c.to == MovedTo::beside_and_anew) {
        ASSERT_TRUE(platform::create_dirs(home));
        ASSERT_TRUE(one_file(home));
    }

    const stream_hook::HomeRemoval removal = homes.remove(home);
    EXPECT_EQ(removal.home, home);
    EXPECT_EQ(removal.moved, c.moved);
    EXPECT_TRUE(removal.left.complete());
    EXPECT_FALSE(removal.complete()) << "a moved home is always told";
    const std::vector<std::string> found = c.moved == Moved::not_found ? std::vector<std::string>{}
                                                                        : std::vector<std::string>{moved_to};
    EXPECT_EQ(removal.found, found);
    EXPECT_FALSE(platform::exists(home));
    EXPECT_FALSE(platform::exists(HomeRegistry::owner_file(home))) << "nothing is at the home's name any more";
    if (c.moved == Moved::removed_there) {
        EXPECT_EQ(sorted_entries(parent), std::vector<std::string>{});
    } else {
        EXPECT_EQ(sorted_entries(moved_to), std::vector<std::string>{"made.txt"}) << "what it may not own was touched";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MovedHome,
    testing::Values(MovedCase{"beside", MovedTo::beside, stream_hook::HomeRemoval::Moved::removed_there},
                    MovedCase{"beside_and_anew", MovedTo::beside_and_anew,
                              stream_hook::HomeRemoval::Moved::removed_there},
                    MovedCase{"onto_a_home_name", MovedTo::onto_a_home_name,
                              stream_hook::HomeRemoval::Moved::left_there},
                    MovedCase{"out", MovedTo::out, stream_hook::HomeRemoval::Moved::not_found}),
    [](const testing::TestParamInfo<MovedCase>& i) { return std::string(i.param.name); });

}  // namespace
