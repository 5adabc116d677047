/*
 * Renders the verdict and history of one soak run as a single HTML page: a summary, an SVG
 * timeline and two latency charts. timeline_html makes a Page that only refers to the verdict and
 * the history, and each Page method appends to the same string, so the order of the calls is the
 * order on the page. The timeline first chooses its rows, then labels them, then sizes its frame
 * from the labels, and only then draws. The charts share one list of deliveries, and every plot
 * places its values through an Axis with round steps. Marker texts, unexpected lines and tooltips
 * are cleaned and escaped on their way into the markup.
 */
#include "tests/soak/timeline_page.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/soak/figures.hpp"
#include "tests/soak/wording.hpp"
#include "text/number.hpp"
#include "text/utf8_step.hpp"
#include "text/xml.hpp"

namespace soak {

namespace {

// ---- Text ----------------------------------------------------------------------

// `s` as the page may hold it: valid UTF-8 (each invalid sequence, and the
// non-characters U+FFFE and U+FFFF, becoming U+FFFD) without the control
// characters XML does not allow (each becoming a space). A tool's output is
// shown, and need not be either.
std::string clean(std::string_view s) { return text::xml_clean(s, text::XmlStyle::display); }

// `s`, cleaned, as XML text or an attribute value between double quotes.
std::string escaped(std::string_view s) { return text::xml_escaped(s, text::XmlStyle::display); }

// How many cells of a monospace font the cleaned text `s` takes at most:
// two for every character from U+1100 on (where the wide ones begin), one for
// the others. The label column is sized by it, so it errs on the wide side.
std::size_t cells(std::string_view s) {
    std::size_t n = 0;
    // The loop moves on only by step.length, so it relies on every step being at least one byte
    // long.
    for (std::size_t i = 0; i < s.size();) {
        const auto step = text::detail::utf8_step(s, i);
        // No table of widths is consulted: "a" followed by U+4E00 gives 1 + 2 = 3. A combining
        // mark below U+1100 counts as one, which can only make the column wider than needed.
        n += step.code_point >= 0x1100 ? 2 : 1;
        i += step.length;
    }
    return n;
}

// The cleaned text `s` cut to at most `most` cells, an ellipsis ending it
// when it was cut.
std::string shortened(std::string_view s, std::size_t most) {
    // Text that fits is returned whole, so an ellipsis at the end tells the reader that something
    // was cut.
    if (cells(s) <= most) return std::string(s);
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto step = text::detail::utf8_step(s, i);
        const std::size_t w = step.code_point >= 0x1100 ? 2 : 1;
        // The + 1 keeps a cell free for the ellipsis. With `most` 28 and 30 narrow characters, 27
        // are copied before the loop stops. A wide character that no longer fits is dropped whole,
        // never split.
        if (n + w + 1 > most) break;
        out.append(s.substr(i, step.length));
        n += w;
        i += step.length;
    }
    return out + "\xE2\x80\xA6";
}

using text::fixed;

std::string px(double v) { return fixed(v, 1); }          // a coordinate
std::string ms_data(double v) { return fixed(v, 3); }     // a time in a data attribute, to the microsecond
std::string ms_text(double v) { return fixed(v, 1) + " ms"; }

// The value goes in as it is. Text taken from the run, such as a marker's name, must pass through
// `escaped` first, or a quote in it would end the attribute early.
std::string attr(std::string_view name, std::string_view value) {
    return " " + std::string(name) + "=\"" + std::string(value) + "\"";
}

// ---- Axes ----------------------------------------------------------------------

// An axis from 0 to `top` (or 1 when less) in steps of 1, 2 or 5 times a power
// of ten, about `count` of them, its end the first step at or above `top`.
// `whole`: steps of at least 1 (an axis of counts).
struct Axis {
    // The defaults form an axis from 0 to 1 in one step. `end` has to stay above 0, because the
    // functions that turn a value into a coordinate divide by it.
    double end = 1;
    double step = 1;
    int steps = 1;
    int decimals = 0;  // enough for every tick value

    // Multiplied rather than summed up step by step, so rounding errors do not pile up along the
    // axis.
    double tick(int i) const { return step * i; }
    std::string label(int i) const { return fixed(tick(i), decimals); }
};

Axis axis_to(double top, int count, bool whole) {
    // The floor of 1 keeps the logarithm below away from 0, so a run or a latency of 0 ms still
    // gets a drawable axis.
    top = std::max(top, 1.0);
    const double raw = top / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    // `norm` is the raw step scaled to between 1 and 10, then raised to the next of 1, 2, 5 and
    // 10. For `top` 260 and `count` 10 the raw step is 26, `power` 10 and `norm` 2.6, so the step
    // is 50. As the step is never rounded down, there are about `count` steps at most, often
    // fewer.
    const double norm = raw / power;
    double step = (norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 5 ? 5 : 10) * power;
    // Counts have no fractions: for a `top` of 1 and 5 steps the step of 0.2 rounds to 0 and is
    // lifted to 1.
    if (whole) step = std::max(1.0, std::round(step));
    Axis a;
    a.step = step;
    // The small subtraction absorbs floating-point error: a quotient that comes out a hair above 6
    // must give 6 steps, not a needless seventh. For 260 in steps of 50 the quotient 5.2 gives 6
    // steps and an end of 300.
    a.steps = std::max(1, static_cast<int>(std::ceil(top / step - 1e-9)));
    a.end = step * a.steps;
    // A step of 0.5 or 0.2 needs one decimal and 0.05 needs two. The subtraction does the same
    // work as above, so that 0.1 is not given a second decimal by rounding error.
    a.decimals = step >= 1 ? 0 : std::min(3, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
    return a;
}

// ---- What the page shows -------------------------------------------------------

// The index of the marker `text` in `h`, when it is one.
std::optional<std::size_t> marker_index(const History& h, const std::string& text) {
    if (!text.starts_with(h.prefix)) return std::nullopt;
    const auto index = text::whole_number<std::size_t>(std::string_view(text).substr(h.prefix.size()));
    // The number is checked against the list before it is used as an index. The comparison of the
    // whole text then makes sure that the record found is the one named, and not merely one whose
    // number parses to the same value.
    if (!index || *index >= h.markers.size() || h.markers[*index].text != text) return std::nullopt;
    return index;
}

// `story` and `line` point into the Verdict and the History, so both must outlive the rows and
// their lists must not change meanwhile. `label` stays empty until label_rows fills it in.
struct Row {
    enum Kind { anomaly, unexpected, shown, sample } kind;
    std::size_t marker = 0;                // anomaly, shown, sample
    const Anomaly* story = nullptr;        // anomaly, shown
    const UnexpectedLine* line = nullptr;  // unexpected
    std::string label;                     // cleaned
};

// These names go into the page both as a CSS class and as data-row, so a change here needs the
// same change in the `.row` rules of `style`.
std::string_view row_kind_name(Row::Kind k) {
    switch (k) {
        case Row::anomaly: return "anomaly";
        case Row::unexpected: return "unexpected";
        case Row::shown: return "shown";
        case Row::sample: return "sample";
    }
    return "?";
}

// The timeline's rows, top to bottom: the markers that fail the run (up to
// `max_anomalies`, in the verdict's order), the unexpected lines (as many as
// `max_anomalies` leaves room for), the markers counted and shown (up to
// `max_anomalies`), then `sample` of the other markers whose send started,
// evenly spread over them in marker order.
struct Rows {
    std::vector<Row> rows;
    std::size_t anomalies = 0, shown = 0, others = 0;  // how many there are of each
};

Rows choose_rows(const Verdict& v, const History& h, std::size_t max_anomalies, std::size_t sample) {
    Rows out;
    std::vector<Row>& rows = out.rows;
    // Marked even for markers that get no row for want of room, so that a failing marker beyond
    // the limit cannot turn up among the sample as if it were an ordinary one.
    std::vector<bool> counted(h.markers.size(), false);  // an anomaly or shown
    for (const Anomaly& a : v.anomalies) {
        const auto index = marker_index(h, a.marker);
        // Unexpected lines get their rows from the history in the next loop, so an anomaly that
        // stands for one is passed over here. So is a marker that cannot be found in the history,
        // since its row would have nothing to draw.
        if (a.unexpected_line || !index) continue;
        counted[*index] = true;
        // Counted before the limit is applied: the introduction needs the full number to say "10
        // of the 37".
        ++out.anomalies;
        if (rows.size() < max_anomalies) rows.push_back({Row::anomaly, *index, &a, nullptr, {}});
    }
    for (const UnexpectedLine& u : h.unexpected) {
        // `rows` holds only anomalies and unexpected lines at this point, so its size is the room
        // the two share. With a limit of 10 and 7 anomalies, at most 3 unexpected lines get a row.
        if (rows.size() >= max_anomalies) break;
        rows.push_back({Row::unexpected, 0, nullptr, &u, {}});
    }
    // A count of its own, because `rows` already holds the failures: these markers have their own
    // allowance of `max_anomalies`, however many rows came before.
    std::size_t shown_rows = 0;
    for (const Anomaly& a : v.shown) {
        const auto index = marker_index(h, a.marker);
        if (a.unexpected_line || !index) continue;
        counted[*index] = true;
        ++out.shown;
        if (shown_rows < max_anomalies) {
            rows.push_back({Row::shown, *index, &a, nullptr, {}});
            ++shown_rows;
        }
    }
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < h.markers.size(); ++i)
        if (h.markers[i].invoked && !counted[i]) others.push_back(i);
    out.others = others.size();
    // Never more than there are, which keeps the indices below distinct. When it is 0 the loop
    // does not run, so nothing is divided by 0.
    const std::size_t take = std::min(sample, others.size());
    for (std::size_t i = 0; i < take; ++i)
        rows.push_back({Row::sample, others[i * others.size() / take], nullptr, nullptr, {}});
    return out;
}

// A marker's delivery, for each acknowledged marker that was seen: from send
// start and from send end (0 when seen before it ended) to its first sighting.
struct Delivery {
    // The index in the history's markers, kept so that a point in a chart can be traced back to
    // its marker.
    std::size_t marker;
    double send_start_ms;
    double from_start_ms;
    double from_end_ms;
};

std::vector<Delivery> deliveries(const History& h) {
    std::vector<Delivery> out;
    for (std::size_t i = 0; i < h.markers.size(); ++i) {
        const MarkerRecord& m = h.markers[i];
        // A send without an end has no `send_end_ms` to measure from, and a marker that was
        // refused or never seen has no delivery to time.
        if (!m.completed || m.outcome != SendOutcome::acknowledged || m.sightings.empty()) continue;
        // The earliest is searched for rather than taken from the front, so the result does not
        // depend on the order of the sightings.
        double first = m.sightings.front().at_ms;
        for (const Sighting& s : m.sightings) first = std::min(first, s.at_ms);
        // A marker sent from 100 to 130 ms and first seen at 120 gives 20 from the start and 0
        // from the end. Neither value can be negative, which the histogram relies on when it turns
        // a latency into a bin number.
        out.push_back({i, m.send_start_ms, std::max(0.0, first - m.send_start_ms),
                       std::max(0.0, first - m.send_end_ms)});
    }
    return out;
}

std::string target_text(const History& h, const FaultRecord& f) {
    switch (fault_target(f.fault)) {
        case FaultTarget::hook_check: return "hook check #" + std::to_string(f.target);
        case FaultTarget::send:
            // The target is checked because a fault can name a marker the history does not hold;
            // its number is then shown in place of its text.
            return f.target < h.markers.size() ? h.markers[f.target].text : "marker " + std::to_string(f.target);
        case FaultTarget::listener: return listener_life_text(f.target);
    }
    return "?";
}

// "fault 2: pause-listener of listener life 1 for 60.0 ms, 200.0 ms to 260.0 ms"
std::string fault_title(const History& h, const FaultRecord& f) {
    std::string t = "fault " + std::to_string(f.number) + ": " + std::string(fault_name(f.fault)) + " of " +
                    target_text(h, f);
    // Only a pause has a planned length, so only its title states one. The times that follow come
    // from the history and may differ from it.
    if (f.fault == InjectedFault::pause_listener) t += " for " + ms_text(f.pause_ms);
    if (const std::string op = struck_operation(f); !op.empty()) t += " (struck: " + op + ")";
    if (f.ended) return t + ", " + ms_text(f.begin_ms) + " to " + ms_text(f.end_ms);
    return t + ", from " + ms_text(f.begin_ms) + " (no end in the history)";
}

std::string sighting_title(const Sighting& s) {
    if (s.path == Path::stream)
        return "stream of " + listener_life_text(s.life) + " at " + ms_text(s.at_ms);
    return "hook check #" + std::to_string(s.hook_check) + " (" + listener_life_text(s.life) + ") at " +
           ms_text(s.at_ms);
}

// A circle for the stream, a square for a hook check, centred on (x, y).
std::string sighting_mark(const Sighting& s, double x, double y) {
    // The data attributes carry the time to the microsecond, while the drawn position is rounded
    // to a tenth of a pixel. A script should read the former.
    const std::string data = attr("data-path", s.path == Path::stream ? "stream" : "hook") +
                             attr("data-life", std::to_string(s.life)) + attr("data-at", ms_data(s.at_ms));
    // A `title` element inside an SVG shape is what browsers show as its tooltip, so it has to be
    // a child of the mark itself.
    const std::string title = "<title>" + escaped(sighting_title(s)) + "</title>";
    if (s.path == Path::stream)
        return "<circle class=\"stream\"" + attr("cx", px(x)) + attr("cy", px(y)) + " r=\"4\"" + data + ">" + title +
               "</circle>";
    // The corner lies 4 px left of and above the centre, half the side of 8, so that both kinds of
    // mark sit on the same point.
    return "<rect class=\"hook\"" + attr("x", px(x - 4)) + attr("y", px(y - 4)) + " width=\"8\" height=\"8\"" + data +
           ">" + title + "</rect>";
}

// "#12 lost": a marker row's label. Not inlined: GCC 12 warns, wrongly,
// of overlapping copies (-Wrestrict) where it is.
[[gnu::noinline]] std::string marker_label(std::size_t marker, Outcome o) {
    return "#" + std::to_string(marker) + " " + std::string(outcome_name(o));
}

// ---- Page ----------------------------------------------------------------------

constexpr double char_px = 6.7;  // a character of the 11 px monospace font, at most
// All of these are in SVG pixels. `label_gap` is the space between the widest label and the plot,
// and `row_height` also fixes the offsets used inside a row.
constexpr double label_x = 4, label_gap = 12, min_label_width = 120;
constexpr double plot_width = 900, row_height = 16;
constexpr double min_band_px = 3;  // a kill is an instant
constexpr std::size_t unexpected_label_cells = 28;

// Several selectors must match names made elsewhere: send_outcome_name and fault_name are written
// straight into class attributes, and `how` in lives_strip gives `.killed` and `.running`. A new
// kind of fault without a rule here gets the default fill. The hatch is a pattern that timeline()
// defines inside its SVG.
const char* const style =
    "body{font-family:sans-serif;margin:1em;max-width:80em}\n"
    "svg text{font-family:monospace;font-size:11px}\n"
    ".grid{stroke:#e4e4e4}\n.axis{stroke:#666}\n.axis-title{font-weight:bold}\n"
    ".send{fill:#bbb}\n.send.refused,.send.not-sent{fill:#eee;stroke:#777}\n"
    ".send.indeterminate{fill:url(#hatch);stroke:#c00;stroke-width:1.5}\n"
    ".stream{fill:#1f77b4}\n.hook{fill:#ff7f0e}\n"
    ".row.anomaly text.label,.row.unexpected text.label{fill:#c00}\n.row.shown text.label{fill:#a60}\n"
    ".life{fill:#d5ead5;stroke:#6a6}\n.life.killed{fill:#f4c7c3;stroke:#c00}\n"
    ".life.running{fill:#dde;stroke:#889;stroke-dasharray:3 2}\n"
    ".fault{fill-opacity:0.25}\n.swatch.fault{fill-opacity:0.5}\n"
    ".fault.kill-hook{fill:#9467bd}\n.fault.kill-send{fill:#8c564b}\n"
    ".fault.pause-listener{fill:#17becf}\n.fault.kill-listener{fill:#d62728}\n"
    ".bar{fill:#1f77b4}\n.from-start{fill:#1f77b4}\n.from-end{fill:#ff7f0e}\n";

// Holds references, so the verdict and the history must live as long as the page. `out` only
// grows, and each method leaves complete elements behind it.
struct Page {
    const Verdict& v;
    const History& h;
    std::string out;

    void summary() {
        const Settings& s = h.settings;
        const Tally& t = v.tally;
        out += "<p class=\"summary\">SOAK_SEED=" + std::to_string(s.seed) + ". " + std::to_string(s.messages) +
               " messages, " + std::to_string(s.senders) + " senders, " + std::to_string(s.hook_checkers) +
               " hook checkers; faults: " + faults_text(s.faults);
        // `fault_every` of 0 marks faults struck on a clock, otherwise they are drawn per
        // operation. Without faults neither remark is written.
        if (!s.faults.empty() && s.fault_every == 0) {
            out += " (one every " + std::to_string(s.clock_fault_every_ms) + " ms on average, on a clock)";
        } else if (!s.faults.empty()) {
            out += " (each striking about one in " + std::to_string(s.fault_every) +
                   " of its operations, drawn from the seed; up to " + std::to_string(s.in_flight) +
                   " in flight per kill)";
        }
        out += "; strict: " + std::string(s.strict ? "yes" : "no") + ". Markers are " + escaped(h.prefix) +
               "&lt;index&gt;. Sent " + std::to_string(t.sent) + ": acknowledged " + std::to_string(t.acknowledged) +
               ", refused " + std::to_string(t.refused) + ", not sent " + std::to_string(t.not_sent) +
               ", indeterminate " + std::to_string(t.indeterminate) + ". Exactly once " +
               std::to_string(t.exactly_once) + ", recovered " + std::to_string(t.recovered) + ", lost " +
               std::to_string(t.lost) + ", lost in a crash " + std::to_string(t.lost_in_crash) + ", duplicated " +
               std::to_string(t.duplicated) + ", unexpected lines " + std::to_string(t.unexpected) +
               ". Hook checks " + std::to_string(t.hook_checks) + " (killed " +
               std::to_string(t.hook_checks_killed) + ", failed " + std::to_string(t.hook_checks_failed) + ").";
        std::string injected;
        // `t.faults` is read by position in `every_fault`, so the two must keep the same order and
        // length.
        for (std::size_t k = 0; k < std::size(every_fault); ++k) {
            const bool asked = std::find(s.faults.begin(), s.faults.end(), every_fault[k]) != s.faults.end();
            // A kind that was asked for is listed even with a count of 0, which shows that it
            // never struck. A kind neither asked for nor seen is left out.
            if (!asked && t.faults[k] == 0) continue;
            // The empty string doubles as the sign of the first entry: it brings the heading, each
            // later one a comma.
            injected += (injected.empty() ? " Faults injected: " : ", ") + std::string(fault_name(every_fault[k])) +
                        " " + std::to_string(t.faults[k]);
        }
        if (!injected.empty()) out += injected + ".";
        // Failure is tested first, so an inconclusive run that also failed is reported as failed.
        out += std::string(" Verdict: ") + (!v.passed() ? "FAILED" : v.conclusive() ? "passed" : "inconclusive") + ".";
        if (!h.ended) out += " The history ends without the run's end: the run was ended abruptly.";
        out += "</p>\n";
    }

    // ---- Timeline ----

    // The timeline's frame: where the plot begins (after the label column),
    // its time axis, and the heights of its parts.
    struct TimelineFrame {
        double left = 0;
        Axis time;
        double legend_y = 14;
        double axis_y = 0;
        double rows_top = 0;
        double rows_bottom = 0;

        // Times outside the axis are drawn at its edge instead of outside the plot. With `left`
        // 130 and an axis to 300 ms, 150 ms lands at 130 + 450 = 580.
        double x_of(double at) const { return left + std::clamp(at, 0.0, time.end) / time.end * plot_width; }
    };

    void timeline(std::size_t max_anomalies, std::size_t sample) {
        const Rows chosen = choose_rows(v, h, max_anomalies, sample);
        // A copy, because the labels are written into it while `chosen` still supplies the totals.
        std::vector<Row> rows = chosen.rows;
        rows_intro(rows, chosen);
        // Must come before timeline_frame, which measures the labels. The frame in turn must be
        // ready before the svg tag is written, as its width and height depend on it.
        label_rows(rows);
        const std::vector<InjectedFault> kinds = fault_kinds_shown();
        const TimelineFrame f = timeline_frame(rows, kinds);
        const auto x_of = [&f](double at) { return f.x_of(at); };

        // The extra 30 px on the right leave room for the last tick's text, which is centred on
        // the end of the plot. The data attributes let a script turn a coordinate back into a
        // time.
        out += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"timeline\"" +
               attr("width", px(f.left + plot_width + 30)) + attr("height", px(f.rows_bottom + 10)) +
               attr("data-plot-left", px(f.left)) + attr("data-plot-width", px(plot_width)) +
               attr("data-axis-end", ms_data(f.time.end)) + ">\n";
        out += "<defs><pattern id=\"hatch\" patternUnits=\"userSpaceOnUse\" width=\"5\" height=\"5\" "
               "patternTransform=\"rotate(45)\"><rect width=\"5\" height=\"5\" fill=\"#eee\"/>"
               "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"5\" stroke=\"#c00\" stroke-width=\"2\"/></pattern></defs>\n";
        // SVG paints in document order, later over earlier. The grid and the fault bands therefore
        // come before the lives and the rows; drawn after them, a band would also catch the
        // pointer and hide their tooltips.
        legends(f, kinds);
        time_axis(f);
        fault_bands(f);
        double y = f.rows_top;
        lives_strip(f, y);
        // The strip of lives takes the first line of the rows' area, which timeline_frame allows
        // for by adding one to the number of rows.
        y += row_height;
        for (const Row& r : rows) {
            if (r.kind == Row::unexpected) {
                unexpected_row(r, y, x_of);
            } else {
                marker_row(r, y, x_of);
            }
            y += row_height;
        }
        out += "</svg>\n";
    }

    static constexpr const char* lives_label = "listener lives";
    static constexpr const char* axis_title = "ms from the start";

    // The heading and the paragraph that says which rows are shown.
    void rows_intro(const std::vector<Row>& rows, const Rows& chosen) {
        const auto of = [&](Row::Kind k, std::size_t total) {
            // Counted from the rows themselves, so the text agrees with the drawing whatever
            // limits choose_rows applied.
            const auto n = std::count_if(rows.begin(), rows.end(), [k](const Row& r) { return r.kind == k; });
            return std::to_string(n) + " of the " + std::to_string(total);
        };
        out += "<h2>Timeline</h2>\n<p>Rows: " + of(Row::anomaly, chosen.anomalies) + " markers that fail the run, " +
               of(Row::unexpected, h.unexpected.size()) + " unexpected lines, " + of(Row::shown, chosen.shown) +
               " markers counted and shown (recovered, lost in a crash), then " + of(Row::sample, chosen.others) +
               " other markers whose send started, evenly spread. Each row is labelled with the marker's index; "
               "hover over a row, a send window, a sighting, a listener life or a fault band for its details. "
               "Times are in ms from the start of the run.</p>\n";
    }

    // Each row's label: the marker's index and outcome, or the unexpected line.
    void label_rows(std::vector<Row>& rows) const {
        for (Row& r : rows) {
            if (r.kind == Row::unexpected) {
                // The prefix every such line holds tells nothing apart: an
                // ellipsis stands for it.
                std::string line = r.line->text;
                // The prefix is replaced before cleaning, while the line still has the bytes the
                // prefix was given with. An empty prefix is excluded because it would be found at
                // position 0 and put an ellipsis before every line.
                if (const auto at = line.find(h.prefix); !h.prefix.empty() && at != std::string::npos)
                    line.replace(at, h.prefix.size(), "\xE2\x80\xA6");
                // Cleaned first, then cut: `cells` and `shortened` expect cleaned text. Escaping
                // waits until the label is drawn, or the cut could fall within an entity.
                r.label = "unexpected " + shortened(clean(line), unexpected_label_cells);
            } else {
                // A sampled marker has no story, so its outcome comes from the verdict's list,
                // which must run parallel to the history's markers.
                const Outcome o = r.story ? r.story->outcome : v.outcomes[r.marker];
                r.label = marker_label(r.marker, o);
            }
        }
    }

    // The kinds of fault asked for or injected, in every_fault's order.
    std::vector<InjectedFault> fault_kinds_shown() const {
        std::vector<InjectedFault> kinds;
        for (const InjectedFault f : every_fault) {
            const bool asked = std::find(h.settings.faults.begin(), h.settings.faults.end(), f) !=
                               h.settings.faults.end();
            const bool injected = std::any_of(h.faults.begin(), h.faults.end(),
                                              [f](const FaultRecord& r) { return r.fault == f; });
            // Being injected is enough: a fault found in the history is drawn as a band and needs
            // its colour explained, even when the settings do not name it.
            if (asked || injected) kinds.push_back(f);
        }
        return kinds;
    }

    // The labels decide the width of their column; the legends (a second
    // line when fault kinds are shown) and the axis come above the rows.
    TimelineFrame timeline_frame(const std::vector<Row>& rows, const std::vector<InjectedFault>& kinds) const {
        // The two fixed labels stand in the same column as the row labels and are measured with
        // them. The axis title has 17 cells, so with shorter rows the plot begins at 4 + 17 * 6.7
        // + 12 = 129.9.
        std::size_t widest = std::max(cells(lives_label), cells(axis_title));
        for (const Row& r : rows) widest = std::max(widest, cells(r.label));
        TimelineFrame f;
        f.left = std::max(min_label_width, label_x + static_cast<double>(widest) * char_px + label_gap);
        f.time = axis_to(h.last_ms, 10, false);
        // With fault kinds the axis lies at 14 + 20 + 30 = 64, without them at 44. The 20 must
        // agree with the distance between the two lines in legends().
        f.axis_y = f.legend_y + (kinds.empty() ? 0 : 20) + 30;
        f.rows_top = f.axis_y + 6;
        // The one added is the strip of lives. Three rows below an axis at 64 reach from 70 to 70
        // + 16 * 4 = 134.
        f.rows_bottom = f.rows_top + row_height * static_cast<double>(rows.size() + 1);
        return f;
    }

    // The marks, then (when faults were asked for or injected) their kinds.
    void legends(const TimelineFrame& f, const std::vector<InjectedFault>& kinds) {
        // The left edge of the next item. Both lambdas hold it by reference: `box` reads it,
        // legend_item moves it on.
        double lx = label_x;
        const auto legend_item = [&](double y, const std::string& mark, const std::string& name,
                                     const std::string& data) {
            out += "<g class=\"legend\"" + data + ">" + mark + "<text" + attr("x", px(lx + 16)) +
                   attr("y", px(y + 4)) + ">" + escaped(name) + "</text></g>\n";
            // Advances by the offset of the text, the name's estimated width and a gap of 18, so
            // that a longer name pushes the next item along instead of running into it.
            lx += 16 + static_cast<double>(cells(name)) * char_px + 18;
        };
        const auto box = [&](double y, const std::string& cls) {
            return "<rect class=\"" + cls + "\"" + attr("x", px(lx)) + attr("y", px(y - 5)) +
                   " width=\"12\" height=\"10\"/>";
        };
        const double legend_y = f.legend_y;
        // The mark is an argument, so it is built before legend_item moves `lx`, and lands in
        // front of its own name.
        legend_item(legend_y, box(legend_y, "send acknowledged"), "send (acknowledged)", attr("data-legend", "send"));
        legend_item(legend_y, box(legend_y, "send refused"), "send refused or not sent",
                    attr("data-legend", "send-refused"));
        legend_item(legend_y, box(legend_y, "send indeterminate"), "send indeterminate",
                    attr("data-legend", "send-indeterminate"));
        // The centre lies 6 px in, the middle of the 12 px boxes; the square below starts 2 px in
        // to share that centre.
        legend_item(legend_y,
                    "<circle class=\"stream\"" + attr("cx", px(lx + 6)) + attr("cy", px(legend_y)) + " r=\"4\"/>",
                    "seen on the stream", attr("data-legend", "stream"));
        legend_item(legend_y,
                    "<rect class=\"hook\"" + attr("x", px(lx + 2)) + attr("y", px(legend_y - 4)) +
                        " width=\"8\" height=\"8\"/>",
                    "seen by a hook check", attr("data-legend", "hook"));
        if (!kinds.empty()) {
            // Back to the left edge for the second line, whose items then follow the word
            // "faults:".
            lx = label_x;
            const double y = legend_y + 20;
            out += "<text" + attr("x", px(lx)) + attr("y", px(y + 4)) + ">faults:</text>\n";
            lx += 8 * char_px + 8;
            for (const InjectedFault k : kinds) {
                const std::string name(fault_name(k));
                legend_item(y, box(y, "swatch fault " + name), name, attr("data-legend", name));
            }
        }
    }

    // The time axis: a grid line and a value per step.
    void time_axis(const TimelineFrame& f) {
        out += "<text class=\"axis-title\"" + attr("x", px(label_x)) + attr("y", px(f.axis_y - 4)) + ">" +
               axis_title + "</text>\n";
        // Includes both 0 and `steps`, so the line at the end of the axis is drawn as well.
        for (int i = 0; i <= f.time.steps; ++i) {
            const double x = f.x_of(f.time.tick(i));
            out += "<line class=\"grid\"" + attr("x1", px(x)) + attr("y1", px(f.axis_y)) + attr("x2", px(x)) +
                   attr("y2", px(f.rows_bottom)) + "/><text class=\"tick\"" + attr("x", px(x)) +
                   attr("y", px(f.axis_y - 4)) + " text-anchor=\"middle\"" + attr("data-value", f.time.label(i)) +
                   ">" + f.time.label(i) + "</text>\n";
        }
    }

    // Fault bands under everything else, across the lives and every row.
    void fault_bands(const TimelineFrame& frame) {
        for (const FaultRecord& f : h.faults) {
            // A fault still open when the history stops is drawn up to the last known time.
            // data-ended tells such a band from one whose end was recorded.
            const double end = f.ended ? f.end_ms : h.last_ms;
            const double x = frame.x_of(f.begin_ms);
            const std::string name(fault_name(f.fault));
            out += "<rect class=\"fault " + name + "\"" + attr("x", px(x)) + attr("y", px(frame.rows_top)) +
                   attr("width", px(std::max(min_band_px, frame.x_of(end) - x))) +
                   attr("height", px(frame.rows_bottom - frame.rows_top)) +
                   attr("data-fault", std::to_string(f.number)) + attr("data-kind", name) +
                   attr("data-target", std::to_string(f.target)) + attr("data-operation", struck_operation(f)) +
                   attr("data-begin", ms_data(f.begin_ms)) + attr("data-end", ms_data(end)) +
                   attr("data-ended", f.ended ? "true" : "false") + "><title>" + escaped(fault_title(h, f)) +
                   "</title></rect>\n";
        }
    }

    // The listener's lives, one strip at `y`.
    void lives_strip(const TimelineFrame& f, double y) {
        out += "<g class=\"lives\"><text class=\"label\"" + attr("x", px(label_x)) + attr("y", px(y + 11)) + ">" +
               lives_label + "</text>\n";
        for (const auto& [number, life] : h.lives) {
            const double end = life.ended ? life.end_ms : h.last_ms;
            // `killed` counts only once the life has ended; until then it is "running", whatever
            // that flag holds. The word serves as CSS class, as data-how and in the tooltip.
            const std::string how = !life.ended ? "running" : life.killed ? "killed" : "stopped";
            const double x = f.x_of(life.start_ms);
            const double w = std::max(1.0, f.x_of(end) - x);
            std::string title = listener_life_text(number) + ": " + ms_text(life.start_ms) + " to ";
            if (life.ended) {
                title += ms_text(life.end_ms) + ", " + how;
                if (!life.status.empty()) title += " (" + life.status + ")";
            } else {
                title += ms_text(end) + ", no end in the history";
            }
            // A negative `ready_ms` means that no session was read, so 0 is a valid time here.
            if (life.ready_ms >= 0) title += ", session read at " + ms_text(life.ready_ms);
            const std::string name = "life " + std::to_string(number);
            out += "<g class=\"life-of\"" + attr("data-life", std::to_string(number)) +
                   attr("data-start", ms_data(life.start_ms)) + attr("data-end", ms_data(end)) +
                   attr("data-how", how) + "><title>" + escaped(title) + "</title><rect class=\"life " + how + "\"" +
                   attr("x", px(x)) + attr("y", px(y + 2)) + attr("width", px(w)) + " height=\"12\"/>";
            // The name is written only where it fits: "life 1" needs 6 * 6.7 + 4 = 44.2 px. A
            // narrower life is still named by its tooltip.
            if (static_cast<double>(name.size()) * char_px + 4 <= w)
                out += "<text" + attr("x", px(x + 2)) + attr("y", px(y + 11)) + ">" + name + "</text>";
            out += "</g>\n";
        }
        out += "</g>\n";
    }

    template <class X>
    void marker_row(const Row& r, double y, const X& x_of) {
        const MarkerRecord& m = h.markers[r.marker];
        const Outcome o = r.story ? r.story->outcome : v.outcomes[r.marker];
        const std::string outcome(outcome_name(o));
        // The verdict's story of the marker, which names it; else its outcome.
        std::string title = m.text + ": " + outcome;
        // A story that already begins with the marker's text replaces the title, so the name is
        // not shown twice. Any other story is added after the outcome.
        if (r.story && r.story->text.starts_with(m.text)) {
            title = r.story->text;
        } else if (r.story && !r.story->text.empty()) {
            title += " \xE2\x80\x94 " + r.story->text;
        }
        out += "<g class=\"row " + std::string(row_kind_name(r.kind)) + "\"" + attr("data-row", row_kind_name(r.kind)) +
               attr("data-marker", escaped(m.text)) + attr("data-outcome", outcome) +
               attr("data-index", std::to_string(r.marker));
        // Written only when the story names a crash, 0 meaning none, so a script can find these
        // rows by the attribute's presence.
        if (r.story && r.story->crash != 0) out += attr("data-crash", std::to_string(r.story->crash));
        out += "><title>" + escaped(title) + "</title><text class=\"label\"" + attr("x", px(label_x)) +
               attr("y", px(y + 11)) + ">" + escaped(r.label) + "</text>";

        // The send window; a send without its end in the history runs to the
        // history's end, and is indeterminate.
        const double end = m.completed ? m.send_end_ms : h.last_ms;
        // The recorded outcome is used only for a completed send. Without an end it says nothing
        // yet, and the window takes the hatched style instead.
        const std::string send = m.completed ? std::string(send_outcome_name(m.outcome)) : "indeterminate";
        std::string what = "send by sender " + std::to_string(m.sender) + ": " + ms_text(m.send_start_ms) + " to ";
        if (m.completed) {
            what += ms_text(m.send_end_ms) + ", " + send;
            // Tests whether there is an exit code, not its value, so an exit code of 0 is shown
            // too.
            if (m.exit_code) what += ", exit code " + std::to_string(*m.exit_code);
            if (!m.cause.empty()) what += " (" + m.cause + ")";
        } else {
            what += ms_text(end) + ", no end in the history (indeterminate)";
        }
        // At least 1 px wide, or a send shorter than a pixel would leave nothing to see or hover
        // over.
        out += "<rect class=\"send " + send + "\"" + attr("x", px(x_of(m.send_start_ms))) + attr("y", px(y + 3)) +
               attr("width", px(std::max(1.0, x_of(end) - x_of(m.send_start_ms)))) + " height=\"10\"" +
               attr("data-start", ms_data(m.send_start_ms)) + attr("data-end", ms_data(end)) + "><title>" +
               escaped(what) + "</title></rect>";
        // Drawn after the send window, so that a sighting during the send lies on top of it. y + 8
        // is the middle of the row and of the window, which spans y + 3 to y + 13.
        for (const Sighting& s : m.sightings) out += sighting_mark(s, x_of(s.at_ms), y + 8);
        out += "</g>\n";
    }

    template <class X>
    void unexpected_row(const Row& r, double y, const X& x_of) {
        const UnexpectedLine& u = *r.line;
        // data-marker holds the whole line, cleaned and escaped, while the visible label may have
        // been cut.
        out += "<g class=\"row unexpected\"" + attr("data-row", "unexpected") + attr("data-marker", escaped(u.text)) +
               attr("data-outcome", "unexpected") + "><title>" +
               escaped("unexpected line, " + sighting_title(u.where) + ": " + u.text) +
               "</title><text class=\"label\"" + attr("x", px(label_x)) + attr("y", px(y + 11)) + ">" +
               escaped(r.label) + "</text>" + sighting_mark(u.where, x_of(u.where.at_ms), y + 8) + "</g>\n";
    }

    // ---- Charts ----

    // A chart's frame: the axes with their ticks, grid lines and titles.
    struct Frame {
        double left, right, top, bottom;
        Axis x, y;
        double x_of(double v) const { return left + std::clamp(v, 0.0, x.end) / x.end * (right - left); }
        // SVG's y grows downwards, so a value is taken off `bottom`: between 12 and 200, half of
        // the axis's end lies at 106. Values beyond the end stay on the frame's edge.
        double y_of(double v) const { return bottom - std::clamp(v, 0.0, y.end) / y.end * (bottom - top); }
    };

    void axes(const Frame& f, int x_every, const std::string& x_title, const std::string& y_title) {
        for (int i = 0; i <= f.y.steps; ++i) {
            const double y = f.y_of(f.y.tick(i));
            out += "<line class=\"grid\"" + attr("x1", px(f.left)) + attr("y1", px(y)) + attr("x2", px(f.right)) +
                   attr("y2", px(y)) + "/><text class=\"tick y\"" + attr("x", px(f.left - 6)) + attr("y", px(y + 4)) +
                   " text-anchor=\"end\"" + attr("data-value", f.y.label(i)) + ">" + f.y.label(i) + "</text>\n";
        }
        // `x_every` must be at least 1 or the loop never ends. The end of the axis gets a tick
        // only if `steps` is a multiple of it, which histogram arranges beforehand.
        for (int i = 0; i <= f.x.steps; i += x_every) {
            const double x = f.x_of(f.x.tick(i));
            out += "<line class=\"axis\"" + attr("x1", px(x)) + attr("y1", px(f.bottom)) + attr("x2", px(x)) +
                   attr("y2", px(f.bottom + 4)) + "/><text class=\"tick x\"" + attr("x", px(x)) +
                   attr("y", px(f.bottom + 16)) + " text-anchor=\"middle\"" + attr("data-value", f.x.label(i)) + ">" +
                   f.x.label(i) + "</text>\n";
        }
        out += "<line class=\"axis\"" + attr("x1", px(f.left)) + attr("y1", px(f.bottom)) + attr("x2", px(f.right)) +
               attr("y2", px(f.bottom)) + "/><line class=\"axis\"" + attr("x1", px(f.left)) + attr("y1", px(f.top)) +
               attr("x2", px(f.left)) + attr("y2", px(f.bottom)) + "/>\n";
        out += "<text class=\"axis-title x\"" + attr("x", px((f.left + f.right) / 2)) + attr("y", px(f.bottom + 36)) +
               " text-anchor=\"middle\">" + escaped(x_title) + "</text>\n";
        // Turned a quarter left: (x, y) is drawn at (y, -x).
        out += "<text class=\"axis-title y\" transform=\"rotate(-90)\"" + attr("x", px(-(f.top + f.bottom) / 2)) +
               attr("y", "16") + " text-anchor=\"middle\">" + escaped(y_title) + "</text>\n";
    }

    void histogram(const std::vector<Delivery>& d) {
        out += "<h2>Delivery latency (send end to first sighting)</h2>\n";
        // Everything below needs a value: the percentiles describe measured latencies, and an
        // empty list would draw a chart of nothing.
        if (d.empty()) {
            out += "<p>No acknowledged marker was seen: there is no latency to show.</p>\n";
            return;
        }
        std::vector<double> lat;
        for (const Delivery& x : d) lat.push_back(x.from_end_ms);
        const double top = percentile(lat, 100);
        out += "<p>p50 " + ms_text(percentile(lat, 50)) + ", p95 " + ms_text(percentile(lat, 95)) + ", max " +
               ms_text(top) +
               " over " + std::to_string(lat.size()) + " markers (each acknowledged marker that was seen; 0 when seen "
               "before its send ended).</p>\n";

        // Bins one step of the x axis wide; a value on a bin's edge counts in
        // the bin above it, the axis's end in the last bin.
        Frame f{64, 620, 12, 200, axis_to(top, 20, false), Axis{}};
        // The number of steps divided by 10, rounded up, so about ten labels remain. For a maximum
        // of 83 ms the step is 5 and there are 17 steps, so every second one is labelled.
        const int x_every = (f.x.steps + 9) / 10;
        // Rounded up to a multiple of `x_every` so that the last label falls on the end: 17 steps
        // become 18. `end` has to be recomputed with it, giving 90.
        f.x.steps = (f.x.steps + x_every - 1) / x_every * x_every;
        f.x.end = f.x.step * f.x.steps;
        // One bin per step, at least one, which both `counts.size() - 1` and the dereferenced
        // maximum below depend on.
        std::vector<std::size_t> counts(static_cast<std::size_t>(f.x.steps), 0);
        for (const double v : lat)
            ++counts[std::min(counts.size() - 1, static_cast<std::size_t>(std::floor(v / f.x.step)))];
        // The y axis can be set only now, once the bins are filled; until here the frame held a
        // default one.
        f.y = axis_to(static_cast<double>(*std::max_element(counts.begin(), counts.end())), 5, true);

        out += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"histogram\" width=\"640\" height=\"250\">\n";
        axes(f, x_every, "delivery latency (ms)", "markers");
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const double from = f.x.tick(static_cast<int>(i)), to = f.x.tick(static_cast<int>(i) + 1);
            const double x = f.x_of(from), w = f.x_of(to) - x;
            const double top = f.y_of(static_cast<double>(counts[i]));
            // One pixel is left free on either side, so neighbouring bars stay apart. A bin
            // without markers still gets its element, with a height and a count of 0.
            out += "<rect class=\"bar\"" + attr("x", px(x + 1)) + attr("y", px(top)) +
                   attr("width", px(std::max(1.0, w - 2))) + attr("height", px(f.bottom - top)) +
                   attr("data-from", ms_data(from)) + attr("data-to", ms_data(to)) +
                   attr("data-count", std::to_string(counts[i])) + "><title>" + fixed(from, f.x.decimals) + " to " +
                   fixed(to, f.x.decimals) + " ms: " + std::to_string(counts[i]) + " markers</title></rect>\n";
        }
        out += "</svg>\n";
    }

    void latency_over_time(const std::vector<Delivery>& d) {
        out += "<h2>Latency over time</h2>\n";
        if (d.empty()) {
            out += "<p>No acknowledged marker was seen: there is no latency to show.</p>\n";
            return;
        }
        out += "<p>Each acknowledged marker that was seen, at its send start: the time from its send start and "
               "from its send end (0 when seen before it ended) to its first sighting.</p>\n";
        double top = 0;
        // The time from the send's start is the longer of the two as long as a send does not end
        // before it starts, so its maximum gives an axis that holds both series.
        for (const Delivery& x : d) top = std::max(top, x.from_start_ms);
        // The time axis is built with the same arguments as the timeline's and is also 900 px
        // wide, so the two can be compared by eye. The top of 30 leaves room for the legend above
        // the plot.
        Frame f{64, 964, 30, 250, axis_to(h.last_ms, 10, false), axis_to(top, 6, false)};
        out += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"latency-over-time\" width=\"984\" height=\"300\">\n";
        axes(f, 1, "send start (ms from the start)", "latency (ms)");
        const std::string first_name = "send start to first sighting";
        out += "<g class=\"legend\" data-legend=\"from-start\"><circle class=\"swatch from-start\"" +
               attr("cx", px(f.left + 6)) + " cy=\"12\" r=\"3\"/><text" + attr("x", px(f.left + 14)) + " y=\"16\">" +
               first_name + "</text></g>\n";
        // Placed after the first name's estimated width: 64 + 14 + 28 * 6.7 + 24 = 289.6.
        const double second = f.left + 14 + static_cast<double>(first_name.size()) * char_px + 24;
        out += "<g class=\"legend\" data-legend=\"from-end\"><rect class=\"swatch from-end\"" +
               attr("x", px(second + 3)) + " y=\"9\" width=\"6\" height=\"6\"/><text" + attr("x", px(second + 14)) +
               " y=\"16\">send end to first sighting</text></g>\n";
        // Send start to first sighting: circles; send end: squares, drawn last.
        for (const bool from_start : {true, false}) {
            for (const Delivery& x : d) {
                const double latency = from_start ? x.from_start_ms : x.from_end_ms;
                const double cx = f.x_of(x.send_start_ms), cy = f.y_of(latency);
                const std::string data = attr("data-index", std::to_string(x.marker)) +
                                         attr("data-x", ms_data(x.send_start_ms)) +
                                         attr("data-latency", ms_data(latency));
                const std::string title = "<title>#" + std::to_string(x.marker) + ": sent at " +
                                          ms_text(x.send_start_ms) + ", first seen " + ms_text(latency) +
                                          " after its send " + (from_start ? "started" : "ended") + "</title>";
                if (from_start) {
                    out += "<circle class=\"point from-start\"" + attr("cx", px(cx)) + attr("cy", px(cy)) +
                           " r=\"2.5\"" + data + ">" + title + "</circle>\n";
                } else {
                    // Moved by half of the side of 4, which centres the square on the same x as
                    // the marker's circle.
                    out += "<rect class=\"point from-end\"" + attr("x", px(cx - 2)) + attr("y", px(cy - 2)) +
                           " width=\"4\" height=\"4\"" + data + ">" + title + "</rect>\n";
                }
            }
        }
        out += "</svg>\n";
    }
};

}  // namespace

std::string timeline_html(const Verdict& v, const History& h, std::size_t max_anomalies, std::size_t sample) {
    Page p{v, h, {}};
    p.out += "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
             "<meta charset=\"utf-8\"/>\n<title>stream_hook_soak timeline</title>\n<style>\n";
    // Inserted without escaping. A rule containing < or & would break the page for an XML parser,
    // for which the page declares the XHTML namespace and closes its empty tags.
    p.out += style;
    p.out += "</style>\n</head>\n<body>\n<h1>stream_hook_soak timeline</h1>\n";
    p.summary();
    p.timeline(max_anomalies, sample);
    // Computed once and used by both charts, so they describe the same markers.
    const std::vector<Delivery> d = deliveries(h);
    p.histogram(d);
    p.latency_over_time(d);
    p.out += "</body>\n</html>\n";
    // `p.out` is a member, not a local variable, so a plain return would copy the whole page; the
    // move hands over its buffer.
    return std::move(p.out);
}

}  // namespace soak
