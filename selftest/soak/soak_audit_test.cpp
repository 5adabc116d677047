// Every cause a soak names, checked against the truth: the reference tool's
// audit (BRELK_AUDIT) says which of its processes claimed, wrote and
// delivered each message. For each fault mix and seed, a marker lost in a
// crash must be charged to the kill of the process that really held it, and
// a duplicate to the kill of the process that really wrote it first; where
// the history cannot tell, the soak says "one of" and the truth must be
// among those it names. The healthy tool passes every mix on every seed; a
// listener that claims a batch and forgets it when killed fails every seed
// under kill-listener and under all, and so does one that writes again what
// a killed life wrote but had not recorded.
//
// SOAK_AUDIT_SEEDS caps how many seeds each row runs (the sanitizer and
// wine passes run fewer, as their soaks are slower).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "selftest/scenario/scenario_support.hpp"
#include "tests/soak/history.hpp"
#include "text/number.hpp"

namespace {

using namespace scenario;
using nlohmann::json;

// A folder of the test's own for one run: SOAK_OUT and the audit go below
// it, out of the run's temporary directory, and it goes at the end.
struct AuditDir {
    std::string base = platform::create_temp_dir("soak_audit_").value();
    std::string out = platform::join_path(base, "run");
    std::string audit = platform::join_path(base, "audit");
    AuditDir() { (void)platform::create_dirs(audit); }
    ~AuditDir() { platform::remove_all(base); }
};

std::uint64_t seed_count() {
    const auto v = platform::environment_variable("SOAK_AUDIT_SEEDS");
    const auto n = v ? text::whole_number<std::uint64_t>(*v) : std::nullopt;
    return n && *n > 0 ? *n : 20;
}

// Measuring knobs, for a person: SOAK_AUDIT_MESSAGES and
// SOAK_AUDIT_FAULT_EVERY (defaults 30 and 8: a few kills in a short run).
std::string knob(const char* name, const char* otherwise) {
    const auto v = platform::environment_variable(name);
    return v && !v->empty() ? *v : otherwise;
}
std::string messages() { return knob("SOAK_AUDIT_MESSAGES", "30"); }
std::string fault_every() { return knob("SOAK_AUDIT_FAULT_EVERY", "8"); }

// The lines of `text` that are JSON objects (a process killed while it
// wrote its record leaves a last line cut short).
std::vector<json> json_lines(const std::string& text) {
    std::vector<json> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        json j = json::parse(line, nullptr, false);
        if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
}

// What the tool's processes did with one message, in the order it happened.
struct Act {
    std::uint64_t us;
    std::uint32_t pid;
    std::string act;
};

// By marker: a message's text up to its first space.
std::map<std::string, std::vector<Act>> read_audit(const std::string& dir) {
    std::map<std::string, std::vector<Act>> by_text;
    const auto names = platform::directory_entries(dir);
    if (!names) return by_text;
    for (const std::string& name : names.value()) {
        const auto text = platform::read_file(platform::join_path(dir, name));
        if (!text) continue;
        for (const json& j : json_lines(text.value())) {
            const std::string message = j.at("text").get<std::string>();
            by_text[message.substr(0, message.find(' '))].push_back(
                {j.at("us").get<std::uint64_t>(), j.at("pid").get<std::uint32_t>(), j.at("act").get<std::string>()});
        }
    }
    for (auto& [text, acts] : by_text)
        std::stable_sort(acts.begin(), acts.end(), [](const Act& a, const Act& b) { return a.us < b.us; });
    return by_text;
}

// What a history says of the tool's processes, read as --check reads it:
// the process each fault struck (a listener life's or a hook check's), and
// the processes whose output showed each marker.
struct Processes {
    std::map<std::uint32_t, std::uint32_t> struck;               // fault -> process id
    std::map<std::string, std::set<std::uint32_t>> showed;  // marker -> process ids
};

Processes processes_of(const std::string& text) {
    Processes out;
    const auto read = soak::read_history(text);
    if (!read) {
        ADD_FAILURE() << "the run's history does not read: " << read.error().message();
        return out;
    }
    const soak::History& h = read.value().history;
    const auto life_pid = [&](std::uint64_t life) -> std::optional<std::uint32_t> {
        const auto it = h.lives.find(static_cast<std::uint32_t>(life));
        return it == h.lives.end() ? std::nullopt : it->second.pid;
    };
    const auto check_pid = [&](std::uint64_t number) -> std::optional<std::uint32_t> {
        const auto it = h.hook_checks.find(number);
        return it == h.hook_checks.end() ? std::nullopt : it->second.pid;
    };
    for (const soak::FaultRecord& f : h.faults) {
        const soak::FaultTarget target = soak::fault_target(f.fault);
        const auto pid = target == soak::FaultTarget::listener     ? life_pid(f.target)
                         : target == soak::FaultTarget::hook_check ? check_pid(f.target)
                                                                   : std::nullopt;
        if (pid) out.struck[f.number] = *pid;
    }
    for (const soak::MarkerRecord& m : h.markers) {
        for (const soak::Sighting& seen : m.sightings) {
            const auto pid = seen.path == soak::Path::stream ? life_pid(seen.life) : check_pid(seen.hook_check);
            if (pid) out.showed[m.text].insert(*pid);
        }
    }
    return out;
}

// The truth for one charge: the process that last claimed a lost marker
// (and so held it when it was lost), or, for a duplicated one, the first
// that began to write it among those whose output showed it (a process
// killed before its bytes went out showed nothing; one killed after them
// but before its own record of the write still showed them).
std::optional<std::uint32_t> true_process(const std::vector<Act>& acts, bool lost,
                                          const std::set<std::uint32_t>& showed) {
    std::optional<std::uint32_t> pid;
    for (const Act& a : acts) {
        if (lost && a.act == "claimed") pid = a.pid;
        if (!lost && a.act == "writing" && showed.contains(a.pid)) return a.pid;
    }
    return pid;
}

struct ChargeFigures {
    std::uint64_t charges = 0, exact = 0, one_of = 0, unblamed_duplicates = 0;
    std::vector<std::string> wrong;
};

// Compares every charge of one run's results.json with the audit.
void compare(const std::string& results, const std::string& history,
             const std::map<std::string, std::vector<Act>>& truth, std::uint64_t seed, ChargeFigures& figures) {
    const json r = json::parse(results);
    const Processes processes = processes_of(history);
    const std::map<std::uint32_t, std::uint32_t>& struck = processes.struck;
    for (const char* list : {"anomalies", "shown"}) {
        for (const json& a : r.at(list)) {
            const std::string outcome = a.at("outcome").get<std::string>();
            const bool lost = outcome == "lost-in-crash";
            if (!lost && outcome != "duplicated") continue;
            const std::string marker = a.at("marker").get<std::string>();
            const std::string where = "seed " + std::to_string(seed) + ": " + a.at("history").get<std::string>();
            if (!a.contains("charged_to")) {
                ++figures.unblamed_duplicates;
                continue;
            }
            ++figures.charges;
            const auto acts = truth.find(marker);
            const auto showed = processes.showed.find(marker);
            const auto pid = acts == truth.end() ? std::nullopt
                                                 : true_process(acts->second, lost,
                                                                showed == processes.showed.end()
                                                                    ? std::set<std::uint32_t>{}
                                                                    : showed->second);
            if (!pid) {
                figures.wrong.push_back(where + " (the audit has no process that held it)");
                continue;
            }
            std::set<std::uint32_t> named;
            for (const json& f : a.at("could_be")) {
                const auto it = struck.find(f.get<std::uint32_t>());
                if (it != struck.end()) named.insert(it->second);
            }
            if (!named.contains(*pid)) {
                figures.wrong.push_back(where + " (the audit: process " + std::to_string(*pid) + ")");
            } else if (a.at("could_be").size() == 1) {
                ++figures.exact;
            } else {
                ++figures.one_of;
            }
        }
    }
}

enum class Expect { pass, fail, either };

struct AuditCase {
    const char* name;
    const char* faults;      // SOAK_FAULTS
    const char* tool_fault;  // BRELK_FAULT
    // BRELK_TEST_HOLD: "all" keeps every message from the hook checks, so
    // the broken listeners take every message acknowledged in their life,
    // and the run is certain to fail. Hook checks that take nothing break
    // what the soak assumes of a tool when it excuses a loss (a check that
    // runs to its end takes what waits), so a batch-claim run's losses are
    // not held to the audit then; a duplicate's charge assumes nothing of
    // hook checks.
    const char* hold;
    Expect expect;           // on every seed
    bool audit;              // every charge is held to the audit
    // The share of charges that must name one kill (the rest say "one of").
    // The healthy tool loses a marker only when a kill lands while it
    // writes, a handful in all these runs, and then a hook check and the
    // listener running at that moment may both be candidates; a listener
    // that loses a batch in one crash has more losses than its kill may
    // excuse, and those are excused by later kills that the history cannot
    // tell from the one that held it. For those, only that nothing named is
    // wrong; a duplicate's first writer the history always tells.
    double exact_at_least;
    std::uint64_t seeds;  // at most; SOAK_AUDIT_SEEDS may ask for fewer
};

void PrintTo(const AuditCase& c, std::ostream* os) { *os << c.name; }

const AuditCase audit_cases[] = {
    {"healthy_kill_hook", "kill-hook", "", "", Expect::pass, true, 0, 20},
    {"healthy_kill_send", "kill-send", "", "", Expect::pass, true, 0, 20},
    {"healthy_pause_listener", "pause-listener", "", "", Expect::pass, true, 0, 20},
    {"healthy_kill_listener", "kill-listener", "", "", Expect::pass, true, 0, 20},
    {"healthy_all", "all", "", "", Expect::pass, true, 0, 20},
    {"batch_claim_held_kill_listener", "kill-listener", "batch-claim", "all", Expect::fail, false, 0, 20},
    {"batch_claim_held_all", "all", "batch-claim", "all", Expect::fail, false, 0, 20},
    {"batch_claim_kill_listener", "kill-listener", "batch-claim", "", Expect::either, true, 0, 8},
    // The four faults this row was written for: the aimed kills catch this
    // tool holding many claims at once, beyond what the excuse rule assumes
    // (see write_then_record_all below).
    {"batch_claim_all", "kill-hook,kill-send,pause-listener,kill-listener", "batch-claim", "", Expect::either, true, 0,
     8},
    {"write_then_record_kill_listener", "kill-listener", "write-then-record", "all", Expect::fail, true, 0.95, 10},
    // The four faults this row was written for. Aimed at its writes, the
    // kills catch this tool giving a killed life's claims to the next life
    // and killing that one too before it writes: the marker could still
    // wait only until a hook check that ran meanwhile, so the history names
    // the first life, while the audit's truth is the last to claim it.
    {"write_then_record_all", "kill-hook,kill-send,pause-listener,kill-listener", "write-then-record", "all",
     Expect::fail, true, 0.95, 10},
};

// One seed's soak and what it left to compare.
struct SeedRun {
    std::uint64_t seed = 0;
    RunResult result;
    std::optional<std::string> results, history;
    std::map<std::string, std::vector<Act>> audit;
};

SeedRun run_seed(const AuditCase& c, std::uint64_t seed) {
    SeedRun out;
    out.seed = seed;
    const AuditDir d;
    out.result = run_program(SOAK_PROGRAM, {{"SOAK_MESSAGES", messages()},
                                            {"SOAK_SEED", std::to_string(seed)},
                                            {"SOAK_FAULTS", c.faults},
                                            {"SOAK_FAULT_EVERY", fault_every()},
                                            {"SOAK_OUT", d.out},
                                            {"BRELK_FAULT", c.tool_fault},
                                            {"BRELK_TEST_HOLD", c.hold},
                                            {"BRELK_AUDIT", d.audit}});
    if (auto r = platform::read_file(platform::join_path(d.out, "results.json"))) out.results = r.value();
    if (auto h = platform::read_file(platform::join_path(d.out, "history.jsonl"))) out.history = h.value();
    out.audit = read_audit(d.audit);
    return out;
}

class SoakAudit : public testing::TestWithParam<AuditCase> {};

TEST_P(SoakAudit, EveryChargeNamesTheProcessThatReallyHeldOrWroteIt) {
    const AuditCase& c = GetParam();
    const std::uint64_t seeds = std::min(c.seeds, seed_count());
    // A few seeds at a time: each soak is a handful of processes that wait
    // on each other most of the time, and a verdict never hangs on the
    // machine's speed.
    constexpr std::uint64_t at_once = 4;
    std::vector<SeedRun> runs;
    for (std::uint64_t first = 1; first <= seeds; first += at_once) {
        std::vector<std::future<SeedRun>> batch;
        for (std::uint64_t seed = first; seed < first + at_once && seed <= seeds; ++seed)
            batch.push_back(std::async(std::launch::async, run_seed, std::cref(c), seed));
        for (auto& f : batch) runs.push_back(f.get());
    }
    ChargeFigures figures;
    for (const SeedRun& run : runs) {
        const RunResult& r = run.result;
        const std::string seed = "seed " + std::to_string(run.seed);
        // A short soak may not cut short every kind of operation it asked
        // to strike: it is inconclusive then, which is its verdict's to say;
        // the charges it made are checked all the same.
        const bool inconclusive =
            run.results && run.results->find("\"verdict\": \"inconclusive\"") != std::string::npos;
        if (c.expect == Expect::pass && inconclusive) {
            EXPECT_EQ(r.code(), 101) << seed << "\n" << r.out << r.err;
            EXPECT_NE(r.out.find("\ninconclusive: "), std::string::npos) << seed << "\n" << r.out;
        } else if (c.expect != Expect::either) {
            EXPECT_EQ(r.code(), c.expect == Expect::fail ? 101 : 0) << seed << "\n" << r.out << r.err;
        }
        EXPECT_EQ(r.left_in_tmp, std::vector<std::string>{}) << seed;
        if (c.expect == Expect::fail) {
            const char* what = std::string(c.tool_fault) == "batch-claim" ? " lost: send " : " duplicated (";
            EXPECT_NE(r.out.find(what), std::string::npos) << seed << ": " << r.out;
        }
        ASSERT_TRUE(run.results && run.history) << seed << "\n" << r.out << r.err;
        if (c.audit) compare(*run.results, *run.history, run.audit, run.seed, figures);
    }
    if (!c.audit) return;
    std::string wrong;
    for (const std::string& w : figures.wrong) wrong += "\n  " + w;
    EXPECT_TRUE(figures.wrong.empty()) << figures.wrong.size() << " charges name a kill that did not hold or write "
                                       << "the marker:" << wrong;
    if (figures.charges > 0) {
        EXPECT_GE(static_cast<double>(figures.exact), c.exact_at_least * static_cast<double>(figures.charges))
            << figures.exact << " of " << figures.charges << " charges name one kill";
    }
    // The figures, for the log.
    std::cout << c.name << ": " << seeds << " seeds, " << figures.charges << " charges: " << figures.exact
              << " named exactly, " << figures.one_of << " as one of several, " << figures.wrong.size()
              << " wrong; " << figures.unblamed_duplicates << " duplicates charged to no kill\n";
}

INSTANTIATE_TEST_SUITE_P(Rows, SoakAudit, testing::ValuesIn(audit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
