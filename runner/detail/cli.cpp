/*
 * Turns the command line and a few environment variables into Options. parse_command_line walks
 * the arguments once, looks each option up in option_specs to learn whether it takes a value, and
 * hands it to apply, which checks and stores it. Rules that involve several options, and the
 * environment, wait until the loop is done, so they do not depend on the order of the arguments.
 * The first problem found ends parsing with an error, and the options gathered so far are dropped.
 */
#include "runner/detail/cli.hpp"

#include <cstdlib>
#include <limits>

#include "text/number.hpp"

namespace runner::detail {

namespace {

enum class Takes { nothing, value };

// Holds only an option's spelling and whether it takes a value; its effect is in apply, chosen by
// long name. An entry without a branch there would be accepted and do nothing.
struct OptionSpec {
    std::string_view long_name;
    char short_name;  // 0: none
    Takes takes;
};

constexpr OptionSpec option_specs[] = {
    {"exact", 0, Takes::nothing},
    {"skip", 0, Takes::value},
    {"ignored", 0, Takes::nothing},
    {"include-ignored", 0, Takes::nothing},
    {"list", 0, Takes::nothing},
    {"test-threads", 0, Takes::value},
    {"no-capture", 0, Takes::nothing},
    {"nocapture", 0, Takes::nothing},
    {"show-output", 0, Takes::nothing},
    {"color", 0, Takes::value},
    {"format", 0, Takes::value},
    {"junit", 0, Takes::value},
    {"quiet", 'q', Takes::nothing},
    {"help", 'h', Takes::nothing},
};

// Compares whole names, so an abbreviation such as --col is not recognised as --color.
const OptionSpec* find_long(std::string_view name) {
    for (const auto& spec : option_specs) {
        if (spec.long_name == name) return &spec;
    }
    return nullptr;
}

const OptionSpec* find_short(char name) {
    for (const auto& spec : option_specs) {
        // Without the test for 0, a NUL character would match the first entry that has no short
        // name.
        if (spec.short_name != 0 && spec.short_name == name) return &spec;
    }
    return nullptr;
}

std::optional<std::size_t> positive_number(std::string_view text) {
    const auto n = text::whole_number<std::uint64_t>(text);
    // The upper bound matters where size_t has 32 bits: 4294967296 would otherwise become 0 in the
    // cast.
    if (!n || *n == 0 || *n > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

// Applies one recognised option; an error message when its value is bad.
std::optional<std::string> apply(Options& o, std::string_view name, const std::string& value,
                                 bool& quiet, bool& format_given) {
    if (name == "exact") o.exact = true;
    else if (name == "skip") {
        // Every name contains the empty text: an empty value (an unset
        // variable in a script) would leave out every test and pass.
        if (value.empty()) return "argument for --skip must be a part of a test name (got '')";
        // Values add up here, while the other options with a value hold a single one; the repeat
        // check in parse_command_line exempts skip for this reason.
        o.skips.push_back(value);
    }
    else if (name == "ignored") o.ignored = true;
    else if (name == "include-ignored") o.include_ignored = true;
    else if (name == "list") o.list = true;
    else if (name == "no-capture" || name == "nocapture") o.capture = false;
    else if (name == "show-output") o.show_output = true;
    else if (name == "quiet") quiet = true;
    else if (name == "help") o.help = true;
    else if (name == "test-threads") {
        o.test_threads = positive_number(value);
        if (!o.test_threads) {
            return "argument for --test-threads must be a number > 0 (got '" + value + "')";
        }
    } else if (name == "color") {
        if (value == "auto") o.color = ColorMode::automatic;
        else if (value == "always") o.color = ColorMode::always;
        else if (value == "never") o.color = ColorMode::never;
        else return "argument for --color must be auto, always, or never (got '" + value + "')";
    } else if (name == "format") {
        // Recorded apart from o.format, because an explicit "pretty" could not be told from the
        // default. It lets --format win over --quiet in either order: "-q --format pretty" stays
        // pretty.
        format_given = true;
        if (value == "pretty") o.format = Format::pretty;
        else if (value == "terse") o.format = Format::terse;
        else if (value == "json") o.format = Format::json;
        else if (value == "junit") o.format = Format::junit;
        else return "argument for --format must be pretty, terse, json, or junit (got '" + value + "')";
    } else if (name == "junit") {
        if (value.empty()) return "argument for --junit must be a file path (got '')";
        o.junit_path = value;
    }
    return std::nullopt;
}

// A bad command line or setting; `message` follows "error: ".
platform::Error usage_error(std::string message) {
    return platform::Error::custom(platform::ErrorKind::InvalidInput, std::move(message));
}

}  // namespace

// Keeps unset (no value) apart from set but empty (an empty string), which the callers treat
// differently. The text is copied because a later change to the environment may invalidate
// getenv's pointer.
std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

platform::Result<Options> parse_command_line(std::span<const std::string> args, EnvLookup env) {
    Options o;
    bool quiet = false;
    bool format_given = false;
    // The views refer to the literals in option_specs, not to the arguments, so they stay valid
    // throughout.
    std::vector<std::string_view> seen_single;  // options with a value that may appear once

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Whatever follows is a filter, even with a leading dash: "-- --list" selects tests by the
        // text "--list".
        if (arg == "--") {
            o.filters.insert(o.filters.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                             args.end());
            break;
        }
        // A lone "-" and an empty argument count as filters. Past this point arg[1] exists, which
        // the code below relies on.
        if (arg.size() < 2 || arg[0] != '-') {
            o.filters.push_back(arg);
            continue;
        }

        const OptionSpec* spec = nullptr;
        std::optional<std::string> inline_value;
        std::string shown;  // the option's name as errors show it
        if (arg[1] == '-') {
            std::string_view body = std::string_view(arg).substr(2);
            // Splits at the first '=' only, so "--junit=a=b" gives the option junit and the path
            // "a=b".
            if (const auto eq = body.find('='); eq != std::string_view::npos) {
                // "--junit=" yields an empty value here, not a missing one, so the next argument
                // is not taken in its place and apply gets to refuse it.
                inline_value = std::string(body.substr(eq + 1));
                body = body.substr(0, eq);
            }
            shown = std::string(body);
            spec = find_long(body);
        } else {
            shown = arg.substr(1);
            // Short options cannot be joined or carry a value: "-qh" has three characters, so spec
            // stays null and the error shows 'qh'.
            if (arg.size() == 2) spec = find_short(arg[1]);
        }
        if (spec == nullptr) return usage_error("Unrecognized option: '" + shown + "'");

        std::string value;
        if (spec->takes == Takes::value) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like: "--skip --list" skips tests
                // by the text "--list" and lists nothing. Advancing i keeps the loop from reading
                // it again as an option.
                value = args[++i];
            } else {
                return usage_error("Argument to option '" + std::string(spec->long_name) + "' missing");
            }
            // Giving such an option twice is an error even when both values agree. Options without
            // a value never get here and may be repeated.
            if (spec->long_name != "skip") {
                for (auto seen : seen_single) {
                    if (seen == spec->long_name) {
                        return usage_error("Option '" + std::string(spec->long_name) + "' given more than once");
                    }
                }
                seen_single.push_back(spec->long_name);
            }
        } else if (inline_value) {
            return usage_error("Option '" + std::string(spec->long_name) + "' does not take an argument");
        }
        // Passes the long name from the table rather than the text typed, so -q and --quiet reach
        // the same branch.
        if (auto bad = apply(o, spec->long_name, value, quiet, format_given)) {
            return usage_error(std::move(*bad));
        }
    }

    if (o.ignored && o.include_ignored) {
        return usage_error("the options --ignored and --include-ignored cannot be used together");
    }
    // Must wait for the whole command line, since a --format may still follow the -q.
    if (quiet && !format_given) o.format = Format::terse;

    // The variable is not even read when --test-threads was given, so a bad value in it goes
    // unreported then.
    if (!o.test_threads) {
        if (auto text = env("TEST_THREADS")) {
            o.test_threads = positive_number(*text);
            if (!o.test_threads) {
                return usage_error("TEST_THREADS must be a number > 0 (got '" + *text + "')");
            }
        }
    }
    // Empty is unset, as a shell's `TEST_NOCAPTURE=` means; any other value
    // than 0 or 1 ("false", "no") is an error, not a guess.
    if (auto nocapture = env("TEST_NOCAPTURE"); nocapture && !nocapture->empty()) {
        // The variable can only switch capture off: with "0", a --no-capture on the command line
        // still holds.
        if (*nocapture == "1") o.capture = false;
        else if (*nocapture != "0") return usage_error("TEST_NOCAPTURE must be 0 or 1 (got '" + *nocapture + "')");
    }
    // There is no command line option for this one. Zero is allowed, unlike for the thread count:
    // capped_text then keeps no byte of a text and leaves just its "[cut: ...]" line.
    if (auto text = env("TEST_JUNIT_TEXT_BYTES")) {
        const auto bytes = text::whole_number<std::uint64_t>(*text);
        if (!bytes) {
            return usage_error("TEST_JUNIT_TEXT_BYTES must be a whole number of bytes (got '" + *text + "')");
        }
        o.junit_text_bytes = *bytes;
    }
    return o;
}

std::string usage_text(std::string_view program) {
    std::string text = "Usage: ";
    text += program;
    // The raw string begins right after the parenthesis, so the program name and "[OPTIONS]" share
    // a line. Its line breaks and indentation are printed as they stand.
    text += R"( [OPTIONS] [FILTERS...]

Runs the tests whose names contain any of the FILTERS (every test when no
filter is given) and prints a report. The exit status is 0 when no selected
test failed, 101 otherwise.

Options:
        --exact             Filters match whole test names, not parts
        --skip FILTER       Leaves out tests whose names contain FILTER (whole
                            names with --exact); may be given more than once
        --ignored           Runs only the ignored tests
        --include-ignored   Runs the ignored tests as well
        --list              Lists the selected tests instead of running them;
                            with --format json as one JSON event a test. A
                            listing has no JUnit form: not with --format
                            junit or --junit
        --test-threads N    Runs at most N tests at the same time (N > 0)
        --no-capture, --nocapture
                            Lets the tests print straight to the console;
                            failure reports go to standard error at once
        --show-output       Shows the captured output of passing tests too
        --color auto|always|never
                            Colours "ok" and "FAILED". auto: only when standard
                            output is a console and capture is on
        --format pretty|terse|json|junit
                            Report format. json: one JSON object a line, for
                            each event of the run; junit: one JUnit XML
                            document on standard output. With --list, terse
                            writes the "<name>: test" lines alone
        --junit PATH        Writes a JUnit XML document to PATH as well; the
                            report on the console is unchanged. A file at
                            PATH (or the file a link there leads to) is
                            replaced whole when the run ends, or is ended
                            by an interrupt; a device or a named pipe is
                            written into, never replaced
    -q, --quiet             Same as --format terse
    -h, --help              Shows this text

Environment:
    TEST_THREADS=N          Number of tests run at the same time when
                            --test-threads is not given (default: the number
                            of processors)
    TEST_NOCAPTURE=1        Same as --no-capture (0 or empty: capture stays
                            on; any other value is an error)
    TEST_BACKTRACE=1        Asks failure reports for a backtrace (this build
                            cannot show one, and says so)
    TEST_JUNIT_TEXT_BYTES=N Quotes at most N bytes of each text (a failure
                            message, a test's output) in a JUnit document
                            (default: 1048576); a line says what was left out
)";
    return text;
}

}  // namespace runner::detail
