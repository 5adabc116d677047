/*
 * Judges a kept run again from its history alone: the bytes are read up to a limit, parsed and
 * checked, and the texts are joined into one string that is written in a single call. Notes about
 * the history go to standard error, which keeps them out of the report. A history that cannot be
 * read or parsed ends the process before there is a verdict.
 */
#include "tests/soak/check_command.hpp"

#include <cstdint>
#include <iostream>

#include "platform/fs.hpp"
#include "runner/runner.hpp"
#include "tests/soak/figures.hpp"
#include "tests/soak/history.hpp"
#include "tests/soak/report_text.hpp"
#include "tests/soak/verdict.hpp"

namespace soak {

namespace {

// The most of a history that --check reads.
constexpr std::uint64_t history_max_bytes = std::uint64_t{1} << 32;

}  // namespace

int check_history(const std::string& dir) {
    const std::string path = platform::join_path(dir, "history.jsonl");
    auto bytes = platform::read_file(path, history_max_bytes);
    // exit_with_error must not return, here or below: the value is taken right after without
    // another test.
    if (!bytes) runner::exit_with_error("cannot read " + path + ": " + bytes.error().describe());
    auto read = read_history(bytes.value());
    if (!read) runner::exit_with_error(read.error().message());
    const ReadHistory& r = read.value();
    for (const std::string& note : r.notes) std::cerr << "note: " << note << '\n';
    if (!r.history.ended) {
        std::cerr << "note: the run did not reach its end (it was interrupted or killed); a send still running "
                     "then counts as indeterminate, and a marker acknowledged but not seen yet as lost, although "
                     "it might have arrived had the run gone on\n";
    }
    std::cerr << std::flush;
    const Verdict verdict = check(r.history);
    std::string out = header_text(r.history.settings) + figures_text(verdict, r.history);
    const std::string results = platform::join_path(dir, "results.json");
    // A failed check is reported as failed whether or not it was conclusive; too little coverage
    // matters only when nothing was found wrong.
    if (verdict.passed() && verdict.conclusive()) {
        out += "verdict: passed\n";
    } else if (verdict.passed()) {
        out += inconclusive_message(verdict, r.history) + "\nverdict: inconclusive\n";
    } else {
        out += failure_message(verdict, r.history, 10, platform::exists(results) ? results : std::string()) +
               "\nverdict: failed\n";
    }
    // A check whose output is lost has told nobody anything: an error, as a
    // listing that cannot be written is.
    if (auto written = runner::write_output(out); !written) {
        runner::exit_with_error("io error when writing the check: " + written.error().describe());
    }
    // An inconclusive check exits with 101 too, so a caller that looks only at the status cannot
    // take it for a pass.
    return verdict.passed() && verdict.conclusive() ? 0 : 101;
}

}  // namespace soak
