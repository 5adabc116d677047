#include "runner/detail/report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "text/utf8.hpp"

namespace runner::detail {

namespace {

constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view yellow = "\x1b[33m";
constexpr std::string_view reset = "\x1b[0m";

// Terse mode wraps its line of outcome characters after this many.
constexpr std::size_t terse_columns = 88;

std::string count_of(std::size_t n, std::string_view noun) {
    std::string s = std::to_string(n) + ' ';
    s += noun;
    if (n != 1) s += 's';
    return s;
}

std::string fixed(double seconds, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, seconds < 0 ? 0.0 : seconds);
    return buf;
}

// Text for XML: valid UTF-8, markup characters as entities, and the control
// characters XML 1.0 cannot hold replaced by U+FFFD.
std::string xml_escaped(std::string_view raw) {
    const std::string text = text::decode_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            case '\t': out += "&#9;"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) out += "\xEF\xBF\xBD";
                else out += c;
        }
    }
    return out;
}

}  // namespace

void write_stdout(std::string_view text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    const bool flushed = std::fflush(stdout) == 0;
    if (!written || !flushed || std::ferror(stdout)) {
        const int code = errno;
        std::clearerr(stdout);
        throw WriteFailure{code != 0 ? platform::Error::from_errno(code)
                                     : platform::Error::custom(platform::ErrorKind::Other,
                                                               "failed to write to standard output")};
    }
}

void write_listing(std::span<const std::string> names) {
    std::string text;
    for (const auto& name : names) text += name + ": test\n";
    if (!names.empty()) text += '\n';
    text += count_of(names.size(), "test") + ", " + count_of(0, "benchmark") + '\n';
    write_stdout(text);
}

namespace {

// Pretty and terse share their report around the result lines: the count
// at the start, the 60-second note, the captured output of the failures (and
// the successes when asked) and the result line.
class ConsoleWriter : public ReportWriter {
public:
    ConsoleWriter(bool colour, bool show_output) : colour_(colour), show_output_(show_output) {}

    void run_start(std::size_t count) override {
        total_ = count;
        write_stdout("\nrunning " + count_of(count, "test") + '\n');
    }

    void long_running(std::string_view name) override {
        write_stdout("test " + std::string(name) + " has been running for over 60 seconds\n");
    }

    void run_finish(const Summary& summary) override {
        end_result_lines();
        if (show_output_ && summary.passed > 0) write_section("successes", Outcome::ok, summary.results);
        if (summary.failed > 0) write_section("failures", Outcome::failed, summary.results);

        std::string line = "\ntest result: ";
        line += summary.failed == 0 ? coloured("ok", green) : coloured("FAILED", red);
        line += ". " + std::to_string(summary.passed) + " passed; " + std::to_string(summary.failed) +
                " failed; " + std::to_string(summary.ignored) + " ignored; 0 measured; " +
                std::to_string(summary.filtered) + " filtered out; finished in " +
                fixed(summary.seconds, 2) + "s\n\n";
        write_stdout(line);
    }

protected:
    std::string coloured(std::string_view word, std::string_view sgr) const {
        if (!colour_) return std::string(word);
        std::string s(sgr);
        s += word;
        s += reset;
        return s;
    }

    std::size_t total() const { return total_; }

private:
    // Ends whatever the result lines left open before the summary.
    virtual void end_result_lines() {}

    void write_section(std::string_view title, Outcome which, std::span<const TestResult> results) {
        // Built in steps: GCC 12 warns falsely (-Wrestrict) on the one-expression
        // form at -O2 and above.
        std::string heading = "\n";
        heading += title;
        heading += ":\n";
        std::vector<std::string> names;
        std::string blocks;
        for (const auto& r : results) {
            if (r.outcome != which) continue;
            names.push_back(r.name);
            if (r.captured.empty()) continue;
            blocks += "---- " + r.name + " stdout ----\n";
            blocks += text::decode_lossy(r.captured);
            blocks += '\n';
        }
        std::string text = heading;
        if (!blocks.empty()) text += "\n" + blocks;
        text += heading;
        std::sort(names.begin(), names.end());
        for (const auto& name : names) text += "    " + name + '\n';
        write_stdout(text);
    }

    bool colour_;
    bool show_output_;
    std::size_t total_ = 0;
};

// One line per test: "test <name> ... ok".
class PrettyWriter final : public ConsoleWriter {
public:
    using ConsoleWriter::ConsoleWriter;

    void test_started(std::string_view name) override {
        write_stdout("test " + std::string(name) + " ... ");
    }

    void test_finished(const TestResult& result, bool start_written) override {
        std::string line;
        if (!start_written) line = "test " + result.name + " ... ";
        switch (result.outcome) {
            case Outcome::ok: line += coloured("ok", green); break;
            case Outcome::failed: line += coloured("FAILED", red); break;
            case Outcome::ignored:
                line += coloured("ignored", yellow);
                if (!result.ignore_reason.empty()) line += ", " + result.ignore_reason;
                break;
        }
        write_stdout(line + '\n');
    }
};

// One character per test, wrapped with a progress count.
class TerseWriter final : public ConsoleWriter {
public:
    using ConsoleWriter::ConsoleWriter;

    void test_started(std::string_view) override {}

    void test_finished(const TestResult& result, bool) override {
        std::string mark;
        switch (result.outcome) {
            case Outcome::ok: mark = coloured(".", green); break;
            case Outcome::failed: mark = coloured("F", red); break;
            case Outcome::ignored: mark = coloured("i", yellow); break;
        }
        ++done_;
        if (++column_ == terse_columns) {
            mark += ' ' + std::to_string(done_) + '/' + std::to_string(total()) + '\n';
            column_ = 0;
        }
        write_stdout(mark);
    }

private:
    void end_result_lines() override {
        if (column_ != 0) write_stdout("\n");
    }

    std::size_t column_ = 0;  // characters on the current line
    std::size_t done_ = 0;
};

// One JUnit XML document, written whole at the end of the run.
class JunitWriter final : public ReportWriter {
public:
    explicit JunitWriter(std::string program_name) : program_name_(std::move(program_name)) {}

    void run_start(std::size_t) override {}
    void test_started(std::string_view) override {}
    void test_finished(const TestResult&, bool) override {}
    void long_running(std::string_view) override {}

    void run_finish(const Summary& summary) override {
        std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)";
        xml += "\n<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\" failures=\"" +
               std::to_string(summary.failed) + "\" tests=\"" + std::to_string(summary.results.size()) +
               "\" skipped=\"" + std::to_string(summary.ignored) + "\">";
        const std::string classname = xml_escaped(program_name_);
        for (const auto& r : summary.results) {
            xml += "<testcase classname=\"" + classname + "\" name=\"" + xml_escaped(r.name) +
                   "\" time=\"" + fixed(r.seconds, 3) + "\"";
            switch (r.outcome) {
                case Outcome::ok: xml += "/>"; break;
                case Outcome::ignored: xml += "><skipped/></testcase>"; break;
                case Outcome::failed:
                    xml += "><failure type=\"assert\" message=\"" + xml_escaped(r.message) + "\"/>";
                    xml += "<system-out>" + xml_escaped(r.captured) + "</system-out></testcase>";
                    break;
            }
        }
        xml += "</testsuite></testsuites>\n";
        write_stdout(xml);
    }

private:
    std::string program_name_;
};

}  // namespace

std::unique_ptr<ReportWriter> make_report_writer(Format format, bool colour, bool show_output,
                                                 std::string program_name) {
    switch (format) {
        case Format::terse: return std::make_unique<TerseWriter>(colour, show_output);
        case Format::junit: return std::make_unique<JunitWriter>(std::move(program_name));
        case Format::pretty: break;
    }
    return std::make_unique<PrettyWriter>(colour, show_output);
}

Report::Report(Format format, bool colour, bool show_output, std::string program_name)
    : writer_(make_report_writer(format, colour, show_output, std::move(program_name))) {}

void Report::test_finished(TestResult result, bool start_written) {
    writer_->test_finished(result, start_written);
    results_.push_back(std::move(result));
}

bool Report::run_finish(double seconds, std::size_t filtered) {
    Summary summary{.filtered = filtered, .seconds = seconds, .results = results_};
    for (const auto& r : results_) {
        switch (r.outcome) {
            case Outcome::ok: ++summary.passed; break;
            case Outcome::failed: ++summary.failed; break;
            case Outcome::ignored: ++summary.ignored; break;
        }
    }
    writer_->run_finish(summary);
    return summary.failed == 0;
}

}  // namespace runner::detail
