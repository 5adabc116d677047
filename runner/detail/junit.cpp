#include "runner/detail/junit.hpp"

#include <chrono>
#include <cstdio>

#include "platform/clock.hpp"
#include "platform/host.hpp"
#include "text/xml.hpp"

namespace runner::detail {

namespace {

// Text for XML: valid UTF-8, markup characters as entities, line breaks and
// tabs as references, other control characters as U+FFFD.
std::string xml_escaped(std::string_view raw) { return text::xml_escaped(raw, text::XmlStyle::exact); }

std::string attribute(std::string_view name, std::string_view value) {
    std::string s = " ";
    s += name;
    s += "=\"";
    s += value;
    s += '"';
    return s;
}

}  // namespace

std::string capped_text(std::string_view raw, std::uint64_t max_bytes) {
    if (raw.size() <= max_bytes) return std::string(raw);
    std::size_t kept = static_cast<std::size_t>(max_bytes);
    // Back up over continuation bytes, at most a whole sequence's worth, so
    // the cut never splits a character.
    for (int i = 0; i < 3 && kept > 0 && (static_cast<unsigned char>(raw[kept]) & 0xC0) == 0x80; ++i) --kept;
    std::string out(raw.substr(0, kept));
    out += "\n[cut: " + std::to_string(kept) + " bytes kept, the " + std::to_string(raw.size() - kept) +
           " bytes after them left out]";
    return out;
}

std::string utc_timestamp(std::uint64_t ticks_1601) {
    using namespace std::chrono;
    constexpr std::uint64_t epoch = platform::unix_epoch_ticks_1601;
    const auto unix_seconds = ticks_1601 < epoch ? 0 : (ticks_1601 - epoch) / 10'000'000;
    const sys_seconds at{seconds(static_cast<std::int64_t>(unix_seconds))};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
}

std::string_view first_line(std::string_view text) {
    const auto start = text.find_first_not_of("\r\n");
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

std::string junit_document(const Summary& summary, std::string_view program_name,
                           std::uint64_t text_bytes) {
    // The element order and the attributes Ant's JUnit schema asks for:
    // properties, the cases, system-out and system-err (empty: each case
    // carries its own output), and a hostname on the suite.
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)";
    xml += "\n<testsuites>\n  <testsuite";
    xml += attribute("name", "test");
    xml += attribute("package", "test");
    xml += attribute("id", "0");
    // An interrupted run: the tests it cut short are errors, those it kept
    // from starting are skipped.
    const Interruption* const cut = summary.interruption;
    const std::size_t running = cut != nullptr ? cut->running.size() : 0;
    const std::size_t not_run = cut != nullptr ? cut->not_run.size() : 0;
    xml += attribute("errors", std::to_string(running));
    xml += attribute("failures", std::to_string(summary.failed));
    xml += attribute("tests", std::to_string(summary.results.size() + running + not_run));
    xml += attribute("skipped", std::to_string(summary.ignored + not_run));
    xml += attribute("time", seconds_text(summary.seconds, 3));
    xml += attribute("timestamp", utc_timestamp(summary.started_ticks_1601));
    xml += attribute("hostname", xml_escaped(platform::host_name()));
    xml += ">\n    <properties/>\n";
    const std::string classname = xml_escaped(program_name);
    const auto open_case = [&](const TestResult& r) {
        xml += "    <testcase";
        xml += attribute("classname", classname);
        xml += attribute("name", xml_escaped(r.name));
        xml += attribute("file", xml_escaped(r.file));
        xml += attribute("line", std::to_string(r.line));
        xml += attribute("time", seconds_text(r.seconds, 3));
    };
    for (const auto& r : summary.results) {
        open_case(r);
        switch (r.outcome) {
            case Outcome::ok: xml += "/>"; break;
            case Outcome::ignored: xml += "><skipped/></testcase>"; break;
            case Outcome::failed:
                // The first line as the message, as views that list failures
                // show it; the whole text as the body.
                xml += "><failure";
                xml += attribute("type", "assert");
                xml += attribute("message", xml_escaped(capped_text(first_line(r.message), text_bytes)));
                xml += '>' + xml_escaped(capped_text(r.message, text_bytes)) + "</failure>";
                xml += "<system-out>" + xml_escaped(capped_text(r.captured, text_bytes)) +
                       "</system-out></testcase>";
                break;
        }
        xml += '\n';
    }
    if (cut != nullptr) {
        const std::string signal = xml_escaped(cut->signal);
        for (const auto& r : cut->running) {
            open_case(r);
            xml += "><error";
            xml += attribute("type", "interrupted");
            xml += attribute("message", "interrupted by " + signal + " while it ran");
            xml += "/></testcase>\n";
        }
        for (const auto& r : cut->not_run) {
            open_case(r);
            xml += "><skipped";
            xml += attribute("message", "not run: the run was interrupted by " + signal);
            xml += "/></testcase>\n";
        }
    }
    xml += "    <system-out/>\n    <system-err/>\n  </testsuite>\n</testsuites>\n";
    return xml;
}

}  // namespace runner::detail
