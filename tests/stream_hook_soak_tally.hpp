// The soak's bookkeeping: its settings, the per-marker ledger its threads
// fill, the tally and failure message made from it, the latency figures and
// the timeline page. No process or thread is started here.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace soak {

// ---- Settings ----------------------------------------------------------------

struct Settings {
    std::uint32_t messages = 200;
    std::uint32_t senders = 4;
    std::uint32_t hook_checkers = 2;
    std::uint64_t seed = 0;
    std::string timeline;  // SOAK_TIMELINE; empty: no page
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Reads SOAK_MESSAGES (1 to 100000), SOAK_SENDERS and SOAK_HOOK_CHECKERS
// (1 to 64), SOAK_SEED (any 64-bit whole number; `clock_seed` when unset)
// and SOAK_TIMELINE. A value that is not a whole number in its range comes
// back as the error text, "SOAK_... must be ...".
std::variant<Settings, std::string> read_settings(const EnvLookup& env, std::uint64_t clock_seed);

// ---- Ledger --------------------------------------------------------------------

enum class Path { stream, hook };

struct Sighting {
    Path path;
    std::uint64_t hook_check;  // its number; 0 on the stream
    double at_ms;              // when it was seen, from the start
};

struct MarkerRecord {
    std::string text;
    bool sent = false;
    double send_start_ms = 0;
    double send_end_ms = 0;
    int exit_code = -1;  // -1: none (timed out and killed)
    std::vector<Sighting> sightings;
};

struct UnexpectedLine {
    std::string text;
    Sighting where;
};

// Every marker's history, shared by the sender, hook-check and stream
// threads. Markers are "<prefix><index>"; a line that holds the prefix and
// is not one sent marker is unexpected. Other lines (a tool's own chatter)
// are not the soak's business.
class Ledger {
public:
    Ledger(std::string prefix, std::uint32_t count);

    const std::string& marker(std::uint32_t index) const { return texts_[index]; }
    const std::string& prefix() const { return prefix_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(texts_.size()); }

    void send_started(std::uint32_t index, double at_ms);
    void send_ended(std::uint32_t index, double at_ms, int exit_code);
    // Notes every line of `text` (line feed separated, a final CR dropped).
    void seen(std::string_view text, Path path, std::uint64_t hook_check, double at_ms);
    // Notes a line holding the prefix that was too long to be kept whole
    // (`head` is its beginning): never a marker, so always unexpected.
    void seen_cut(std::string_view head, Path path, std::uint64_t hook_check, double at_ms);
    void hook_check_ran(double run_ms, int exit_code);

    // Whether every acknowledged marker has been seen at least once.
    bool all_acknowledged_seen() const;

    struct Copy {
        std::vector<MarkerRecord> markers;
        std::vector<UnexpectedLine> unexpected;
        std::vector<double> hook_check_ms;
        std::uint64_t hook_checks_failed = 0;  // not exiting 0
    };
    Copy copy() const;

private:
    std::string prefix_;
    std::vector<std::string> texts_;
    mutable std::mutex mutex_;
    Copy state_;
};

// ---- Tally ------------------------------------------------------------------

enum class Outcome {
    unsent,
    exactly_once,
    lost,             // acknowledged, never seen
    duplicated,       // acknowledged, seen more than once
    refused,          // not acknowledged, never seen
    refused_arrived,  // not acknowledged, yet seen (unexpected)
};

Outcome outcome_of(const MarkerRecord& m);
bool is_anomaly(Outcome o);
std::string_view outcome_name(Outcome o);

struct Tally {
    std::uint64_t sent = 0, acknowledged = 0, refused = 0, exactly_once = 0, lost = 0, duplicated = 0,
                  unexpected = 0, hook_checks = 0, hook_checks_failed = 0;
    // Every acknowledged marker exactly once, nothing unexpected, every hook
    // check exited 0, and at least one send was acknowledged.
    bool passed() const;
};

Tally tally_of(const Ledger::Copy& c);

// The verdict: a headline, one count per line, then the history (times in
// ms from the start) of up to `shown` anomalies, unexpected lines included.
std::string failure_message(const Tally& t, const Ledger::Copy& c, std::size_t shown = 10);

// One line each: the counts, the delivery latency (send end to first
// sighting: p50, p95, max) and the hook-check run time (p50, max).
std::string figures_text(const Tally& t, const Ledger::Copy& c);

// Send end to first sighting, for each acknowledged marker that was seen
// (0 when it was seen before its send ended).
std::vector<double> delivery_latencies(const Ledger::Copy& c);

// The nearest-rank percentile `p` (0 to 100) of `values`; 0 when empty.
double percentile(std::vector<double> values, double p);

// ---- Timeline -----------------------------------------------------------------

// One self-contained XHTML page (inline SVG, no scripts): a row per
// anomalous marker (up to `max_anomalies`) and an even sample of up to
// `sample` others, each with its send window and its sightings on one time
// axis; then a histogram of delivery latencies.
std::string timeline_html(const Settings& s, const Tally& t, const Ledger::Copy& c,
                          std::size_t max_anomalies = 500, std::size_t sample = 30);

}  // namespace soak
