// The JUnit report against Ant's JUnit schema (junit.xsd beside this file),
// checked by a real validator, xmllint: the demo program's documents (on
// standard output and in a file) and documents made here with the texts
// that are hardest to quote all validate, and documents that each break one
// of the schema's rules do not, so a pass means something.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "runner/detail/junit.hpp"
#include "selftest/runner/runner_golden_support.hpp"

namespace {

using runner::detail::Outcome;
using runner::detail::Summary;
using runner::detail::TestResult;

const std::string xmllint = XMLLINT_EXE;  // empty: none was found at configure time

class RunnerJunitSchema : public ::testing::Test {
protected:
    void SetUp() override {
        if (xmllint.empty()) {
            GTEST_SKIP() << "xmllint was not found when the build was configured (Debian: libxml2-utils, "
                            "which scripts/install-deps installs)";
        }
        auto made = platform::create_temp_dir("runner_junit_schema_");
        ASSERT_TRUE(made) << made.error().describe();
        dir_ = made.value();
    }
    void TearDown() override {
        if (!dir_.empty()) platform::remove_all(dir_);
    }

    std::string path_of(const std::string& name) const { return platform::join_path(dir_, name); }

    // xmllint's verdict on `doc` (written to a file named `name`): its exit
    // status (0 valid, 3 invalid) and what it said.
    golden::Run validate(const std::string& name, const std::string& doc) {
        const std::string path = path_of(name);
        EXPECT_TRUE(platform::write_file(path, doc)) << path;
        return validate_file(path);
    }
    static golden::Run validate_file(const std::string& path) {
        return golden::run(xmllint, {"--noout", "--nonet", "--schema", JUNIT_XSD, path});
    }

    std::string dir_;
};

// What a document made here holds: every outcome, and texts with markup
// characters, line breaks of both kinds, control characters, invalid UTF-8
// and a CDATA end, in names, messages and output alike.
std::vector<TestResult> awkward_results() {
    std::vector<TestResult> results(5);
    results[0].name = "plain_pass";
    results[0].file = "tests/plain.cpp";
    results[0].line = 3;
    results[0].seconds = 0.25;

    results[1].name = "multi_line_failure";
    results[1].outcome = Outcome::failed;
    results[1].message =
        "assertion `left == right` failed: <tag attr=\"v\"> & 'quotes' ]]>\r\n"
        "  left: \"a<b>\"\n"
        " right: 'a&b'\n"
        "\tthen a tab, a bell \x07 and a bad byte \xFF";
    results[1].captured = "stdout <b>&amp;</b>\n\x01\x1b[31mred\x1b[0m\nno line feed at the end";
    results[1].file = "C:\\src\\tests\\win.cpp";
    results[1].line = 120;
    results[1].seconds = 1.5;

    results[2].name = "name <with> & \"markup\" 'quotes'";
    results[2].outcome = Outcome::failed;
    results[2].message = "\n\nstarts with blank lines\nthen more";
    results[2].file = "tests/odd.cpp";
    results[2].line = 7;

    results[3].name = "ignored";
    results[3].outcome = Outcome::ignored;
    results[3].ignore_reason = "needs a network";
    results[3].file = "tests/plain.cpp";
    results[3].line = 9;

    results[4].name = "empty_failure";
    results[4].outcome = Outcome::failed;
    results[4].file = "";
    results[4].line = 0;
    return results;
}

Summary summary_of(const std::vector<TestResult>& results) {
    Summary s;
    for (const auto& r : results) {
        switch (r.outcome) {
            case Outcome::ok: ++s.passed; break;
            case Outcome::failed: ++s.failed; break;
            case Outcome::ignored: ++s.ignored; break;
        }
    }
    s.seconds = 2.75;
    s.started_ticks_1601 = 133'500'000'000'000'000ULL;
    s.results = results;
    return s;
}

// The documents the demo program writes, for runs with passing, failing
// and ignored tests, a run with none, and one with quoted texts cut short:
// on standard output (--format junit) and in a file (--junit).
TEST_F(RunnerJunitSchema, TheDemoProgramsDocumentsValidate) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
    } runs[] = {
        {"every_test", {}, {}},
        {"every_test_one_thread", {"--test-threads", "1", "--include-ignored"}, {}},
        {"passing_only", {"--exact", "passes", "prints_and_passes"}, {}},
        {"no_test", {"no_such_test"}, {}},
        {"texts_cut_short", {"markup_in_message", "prints_and_fails", "fail_not_equal"}, {{"TEST_JUNIT_TEXT_BYTES", "7"}}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        std::vector<std::string> to_stdout{"--format", "junit"};
        to_stdout.insert(to_stdout.end(), run.args.begin(), run.args.end());
        const golden::Run printed = golden::run(DEMO_RUNNER_EXE, to_stdout, run.env);
        EXPECT_NE(printed.code(), -1) << printed.err;
        EXPECT_EQ(printed.err, "");
        const golden::Run checked = validate(std::string(run.name) + "_stdout.xml", printed.out);
        EXPECT_EQ(checked.code(), 0) << checked.err << printed.out;

        const std::string file = path_of(std::string(run.name) + "_file.xml");
        std::vector<std::string> to_file{"--junit", file};
        to_file.insert(to_file.end(), run.args.begin(), run.args.end());
        const golden::Run filed = golden::run(DEMO_RUNNER_EXE, to_file, run.env);
        EXPECT_EQ(filed.code(), printed.code()) << filed.err;
        const golden::Run file_checked = validate_file(file);
        EXPECT_EQ(file_checked.code(), 0) << file_checked.err;
    }
}

// Made in-process: the awkward texts, whole and cut short, an empty run,
// and an interrupted one (a case cut short as an error, cases not run as
// skipped, with messages).
TEST_F(RunnerJunitSchema, DocumentsWithAwkwardTextsValidate) {
    const std::vector<TestResult> results = awkward_results();
    const std::vector<TestResult> none;
    runner::detail::Interruption interruption{.signal = "<SIGTERM & \"friends\">",
                                              .running = {results[0]},
                                              .not_run = {results[1], results[3]}};
    Summary interrupted = summary_of(results);
    interrupted.interruption = &interruption;
    const struct {
        const char* name;
        Summary summary;
        std::uint64_t text_bytes;
        const char* holds;  // so that the document is the one meant
    } docs[] = {
        {"awkward", summary_of(results), runner::detail::default_junit_text_bytes, "]]&gt;&#13;&#10;  left:"},
        {"awkward_cut", summary_of(results), 10, "[cut: 10 bytes kept"},
        {"awkward_cut_to_nothing", summary_of(results), 0, "[cut: 0 bytes kept"},
        {"empty_run", summary_of(none), runner::detail::default_junit_text_bytes, "<properties/>\n    <system-out/>"},
        {"interrupted", interrupted, runner::detail::default_junit_text_bytes, "<error type=\"interrupted\""},
    };
    for (const auto& d : docs) {
        const std::string doc = runner::detail::junit_document(d.summary, "program <x> & 'y'", d.text_bytes);
        EXPECT_NE(doc.find(d.holds), std::string::npos) << d.name << "\n" << doc;
        const golden::Run checked = validate(std::string(d.name) + ".xml", doc);
        EXPECT_EQ(checked.code(), 0) << d.name << "\n" << checked.err << doc;
    }
}

// The check can fail: a document that breaks one rule is refused, each for
// its own reason. Each starts from a valid one and changes one thing.
TEST_F(RunnerJunitSchema, DocumentsBreakingARuleAreRefused) {
    const std::vector<TestResult> results = awkward_results();
    const std::string valid = runner::detail::junit_document(summary_of(results), "program", 1 << 20);
    ASSERT_EQ(validate("valid.xml", valid).code(), 0);

    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string doc = valid;
        const auto at = doc.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) doc.replace(at, from.size(), to);
        return doc;
    };
    const auto without_attribute = [&](const std::string& name) {
        const auto at = valid.find(" " + name + "=\"");
        EXPECT_NE(at, std::string::npos) << name;
        if (at == std::string::npos) return valid;
        const auto end = valid.find('"', at + name.size() + 3);
        return valid.substr(0, at) + valid.substr(end + 1);
    };
    const struct {
        const char* name;
        std::string doc;
        const char* said;  // part of xmllint's complaint
    } cases[] = {
        {"no_hostname", without_attribute("hostname"), "'hostname' is required"},
        {"no_timestamp", without_attribute("timestamp"), "'timestamp' is required"},
        {"no_package", without_attribute("package"), "'package' is required"},
        {"no_id", without_attribute("id"), "'id' is required"},
        {"no_errors", without_attribute("errors"), "'errors' is required"},
        {"timestamp_with_zone", replaced("\" hostname=", "Z\" hostname="), "attribute 'timestamp'"},
        {"count_not_a_number", replaced(" tests=\"", " tests=\"x"), "attribute 'tests'"},
        {"unknown_suite_attribute", replaced("<testsuite ", "<testsuite colour=\"red\" "), "'colour' is not allowed"},
        {"no_properties", replaced("<properties/>", ""), "Expected is ( properties )"},
        {"no_suite_system_out", replaced("<system-out/>", ""), "Expected is one of ( testcase, system-out )"},
        {"no_suite_system_err", replaced("<system-err/>", ""), "Missing child element"},
        {"system_out_before_the_cases", replaced("<properties/>", "<properties/><system-out/>"),
         "Element 'testcase': This element is not expected"},
        {"case_without_time", replaced(" time=\"0.250\"", ""), "'time' is required"},
        {"failure_without_type", replaced("<failure type=\"assert\"", "<failure"), "'type' is required"},
        {"two_failures", replaced("</failure>", "</failure><failure type=\"assert\"/>"),
         "Element 'failure': This element is not expected"},
        {"unknown_case_element", replaced("time=\"0.250\"/>", "time=\"0.250\"><flaky/></testcase>"),
         "Element 'flaky': This element is not expected"},
        {"not_a_junit_document", "<?xml version=\"1.0\"?>\n<report/>\n", "No matching global declaration"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.doc, valid) << c.name;
        const golden::Run checked = validate(std::string(c.name) + ".xml", c.doc);
        EXPECT_EQ(checked.code(), 3) << c.name << "\n" << checked.err << c.doc;
        EXPECT_NE(checked.err.find("fails to validate"), std::string::npos) << c.name << "\n" << checked.err;
        EXPECT_NE(checked.err.find(c.said), std::string::npos) << c.name << "\n" << checked.err;
    }
}

}  // namespace
