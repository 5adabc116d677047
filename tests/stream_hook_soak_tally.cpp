#include "tests/stream_hook_soak_tally.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "text/quote.hpp"

namespace soak {

// ---- Settings ----------------------------------------------------------------

namespace {

std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Fills `out` from `name` when it is set; the error text otherwise.
std::optional<std::string> read_bounded(const EnvLookup& env, std::string_view name, std::uint64_t low,
                                        std::uint64_t high, std::uint32_t& out) {
    const auto value = env(name);
    if (!value) return std::nullopt;
    const auto number = whole_number(*value);
    if (!number || *number < low || *number > high) {
        return std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not " + text::quoted(*value);
    }
    out = static_cast<std::uint32_t>(*number);
    return std::nullopt;
}

}  // namespace

std::variant<Settings, std::string> read_settings(const EnvLookup& env, std::uint64_t clock_seed) {
    Settings s;
    if (auto e = read_bounded(env, "SOAK_MESSAGES", 1, 100000, s.messages)) return *e;
    if (auto e = read_bounded(env, "SOAK_SENDERS", 1, 64, s.senders)) return *e;
    if (auto e = read_bounded(env, "SOAK_HOOK_CHECKERS", 1, 64, s.hook_checkers)) return *e;
    s.seed = clock_seed;
    if (const auto value = env("SOAK_SEED")) {
        const auto number = whole_number(*value);
        if (!number) {
            return "SOAK_SEED must be a whole number from 0 to 18446744073709551615, not " + text::quoted(*value);
        }
        s.seed = *number;
    }
    if (const auto value = env("SOAK_TIMELINE")) s.timeline = *value;
    return s;
}

// ---- Ledger --------------------------------------------------------------------

Ledger::Ledger(std::string prefix, std::uint32_t count) : prefix_(std::move(prefix)) {
    texts_.reserve(count);
    state_.markers.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        texts_.push_back(prefix_ + std::to_string(i));
        state_.markers[i].text = texts_.back();
    }
}

void Ledger::send_started(std::uint32_t index, double at_ms) {
    std::lock_guard lock(mutex_);
    state_.markers[index].sent = true;
    state_.markers[index].send_start_ms = at_ms;
}

void Ledger::send_ended(std::uint32_t index, double at_ms, int exit_code) {
    std::lock_guard lock(mutex_);
    state_.markers[index].send_end_ms = at_ms;
    state_.markers[index].exit_code = exit_code;
}

void Ledger::seen(std::string_view text, Path path, std::uint64_t hook_check, double at_ms) {
    const Sighting where{path, hook_check, at_ms};
    std::lock_guard lock(mutex_);
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find(prefix_) == std::string_view::npos) continue;
        if (line.starts_with(prefix_)) {
            const auto index = whole_number(line.substr(prefix_.size()));
            if (index && *index < texts_.size() && texts_[*index] == line && state_.markers[*index].sent) {
                state_.markers[*index].sightings.push_back(where);
                continue;
            }
        }
        state_.unexpected.push_back({std::string(line), where});
    }
}

void Ledger::seen_cut(std::string_view head, Path path, std::uint64_t hook_check, double at_ms) {
    std::lock_guard lock(mutex_);
    state_.unexpected.push_back({std::string(head) + "... (cut)", Sighting{path, hook_check, at_ms}});
}

void Ledger::hook_check_ran(double run_ms, int exit_code) {
    std::lock_guard lock(mutex_);
    state_.hook_check_ms.push_back(run_ms);
    if (exit_code != 0) ++state_.hook_checks_failed;
}

bool Ledger::all_acknowledged_seen() const {
    std::lock_guard lock(mutex_);
    return std::all_of(state_.markers.begin(), state_.markers.end(), [](const MarkerRecord& m) {
        return !m.sent || m.exit_code != 0 || !m.sightings.empty();
    });
}

Ledger::Copy Ledger::copy() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// ---- Tally ------------------------------------------------------------------

Outcome outcome_of(const MarkerRecord& m) {
    if (!m.sent) return Outcome::unsent;
    if (m.exit_code != 0) return m.sightings.empty() ? Outcome::refused : Outcome::refused_arrived;
    if (m.sightings.empty()) return Outcome::lost;
    return m.sightings.size() == 1 ? Outcome::exactly_once : Outcome::duplicated;
}

bool is_anomaly(Outcome o) { return o == Outcome::lost || o == Outcome::duplicated || o == Outcome::refused_arrived; }

std::string_view outcome_name(Outcome o) {
    switch (o) {
        case Outcome::unsent: return "unsent";
        case Outcome::exactly_once: return "exactly-once";
        case Outcome::lost: return "lost";
        case Outcome::duplicated: return "duplicated";
        case Outcome::refused: return "refused";
        case Outcome::refused_arrived: return "refused-arrived";
    }
    return "?";
}

bool Tally::passed() const {
    return acknowledged > 0 && exactly_once == acknowledged && unexpected == 0 && hook_checks_failed == 0;
}

Tally tally_of(const Ledger::Copy& c) {
    Tally t;
    for (const MarkerRecord& m : c.markers) {
        const Outcome o = outcome_of(m);
        if (o == Outcome::unsent) continue;
        ++t.sent;
        switch (o) {
            case Outcome::exactly_once: ++t.acknowledged, ++t.exactly_once; break;
            case Outcome::lost: ++t.acknowledged, ++t.lost; break;
            case Outcome::duplicated: ++t.acknowledged, ++t.duplicated; break;
            case Outcome::refused: ++t.refused; break;
            case Outcome::refused_arrived: ++t.refused, ++t.unexpected; break;
            case Outcome::unsent: break;
        }
    }
    t.unexpected += c.unexpected.size();
    t.hook_checks = c.hook_check_ms.size();
    t.hook_checks_failed = c.hook_checks_failed;
    return t;
}

namespace {

std::string ms(double v) { return std::to_string(static_cast<long long>(std::llround(v))); }

std::string sighting_text(const Sighting& s) {
    return s.path == Path::stream ? "stream at " + ms(s.at_ms)
                                  : "hook check #" + std::to_string(s.hook_check) + " at " + ms(s.at_ms);
}

std::string history(MarkerRecord m, Outcome o) {
    std::stable_sort(m.sightings.begin(), m.sightings.end(),
                     [](const Sighting& a, const Sighting& b) { return a.at_ms < b.at_ms; });
    std::string line = m.text + ' ';
    line += outcome_name(o);
    if (o == Outcome::duplicated) {
        std::size_t on_stream = 0;
        std::string checks;
        for (const Sighting& s : m.sightings) {
            if (s.path == Path::stream) {
                ++on_stream;
            } else {
                checks += (checks.empty() ? " #" : ", #") + std::to_string(s.hook_check);
            }
        }
        line += " (" + std::to_string(m.sightings.size()) + " times: stream " + std::to_string(on_stream) +
                ", hook checks" + (checks.empty() ? " none" : checks) + ")";
    }
    line += ": send " + ms(m.send_start_ms) + "-" + ms(m.send_end_ms) + " exit " + std::to_string(m.exit_code);
    if (m.sightings.empty()) line += "; never seen";
    for (const Sighting& s : m.sightings) line += "; " + sighting_text(s);
    return line;
}

}  // namespace

std::string failure_message(const Tally& t, const Ledger::Copy& c, std::size_t shown) {
    std::string out = t.acknowledged == 0 ? "no send was acknowledged: nothing could be checked\n"
                                          : "not every acknowledged marker reached the user exactly once\n";
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"sent", t.sent},
        {"acknowledged", t.acknowledged},
        {"refused", t.refused},
        {"delivered exactly once", t.exactly_once},
        {"lost", t.lost},
        {"duplicated", t.duplicated},
        {"unexpected", t.unexpected},
        {"hook checks", t.hook_checks},
        {"hook checks not exiting 0", t.hook_checks_failed},
    };
    for (const auto& [name, n] : counts) out += std::string(name) + ": " + std::to_string(n) + '\n';

    std::vector<std::string> lines;
    for (const MarkerRecord& m : c.markers) {
        const Outcome o = outcome_of(m);
        if (is_anomaly(o)) lines.push_back(history(m, o));
    }
    for (const UnexpectedLine& u : c.unexpected) {
        lines.push_back("unexpected line " + text::quoted(u.text) + ": " + sighting_text(u.where));
    }
    if (!lines.empty()) {
        const std::size_t n = std::min(shown, lines.size());
        out += "anomalies (" + std::to_string(n) + " of " + std::to_string(lines.size()) +
               " shown; times in ms from the start):\n";
        for (std::size_t i = 0; i < n; ++i) out += "  " + lines[i] + '\n';
    }
    out.pop_back();
    return out;
}

std::vector<double> delivery_latencies(const Ledger::Copy& c) {
    std::vector<double> out;
    for (const MarkerRecord& m : c.markers) {
        if (!m.sent || m.exit_code != 0 || m.sightings.empty()) continue;
        double first = m.sightings.front().at_ms;
        for (const Sighting& s : m.sightings) first = std::min(first, s.at_ms);
        out.push_back(std::max(0.0, first - m.send_end_ms));
    }
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string figures_text(const Tally& t, const Ledger::Copy& c) {
    const std::vector<double> lat = delivery_latencies(c);
    std::size_t on_stream = 0;
    std::size_t in_hook = 0;
    for (const MarkerRecord& m : c.markers) {
        for (const Sighting& x : m.sightings) ++(x.path == Path::stream ? on_stream : in_hook);
    }
    return "tally: sent " + std::to_string(t.sent) + ", acknowledged " + std::to_string(t.acknowledged) +
           ", refused " + std::to_string(t.refused) + ", exactly once " + std::to_string(t.exactly_once) +
           ", lost " + std::to_string(t.lost) + ", duplicated " + std::to_string(t.duplicated) + ", unexpected " +
           std::to_string(t.unexpected) + "\nsightings: stream " + std::to_string(on_stream) + ", hook " +
           std::to_string(in_hook) + "\ndelivery latency (send end to first sighting, " +
           std::to_string(lat.size()) + " markers): p50 " + ms(percentile(lat, 50)) + " ms, p95 " +
           ms(percentile(lat, 95)) + " ms, max " + ms(percentile(lat, 100)) + " ms\nhook-check run time (" +
           std::to_string(c.hook_check_ms.size()) + " checks): p50 " + ms(percentile(c.hook_check_ms, 50)) +
           " ms, max " + ms(percentile(c.hook_check_ms, 100)) + " ms\n";
}

// ---- Timeline -----------------------------------------------------------------

namespace {

std::string escaped(std::string_view s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += ' ';
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

constexpr double label_width = 240, axis_width = 900, row_height = 16, top = 30;

}  // namespace

std::string timeline_html(const Settings& s, const Tally& t, const Ledger::Copy& c, std::size_t max_anomalies,
                          std::size_t sample) {
    std::vector<const MarkerRecord*> rows;
    std::vector<const MarkerRecord*> clean;
    for (const MarkerRecord& m : c.markers) {
        const Outcome o = outcome_of(m);
        if (is_anomaly(o)) {
            if (rows.size() < max_anomalies) rows.push_back(&m);
        } else if (o != Outcome::unsent) {
            clean.push_back(&m);
        }
    }
    const std::size_t anomalous_rows = rows.size();
    const std::size_t take = std::min(sample, clean.size());
    for (std::size_t i = 0; i < take; ++i) rows.push_back(clean[i * clean.size() / take]);

    // The axis runs from the first send start to the last event.
    double begin_ms = -1;
    double end_ms = 1;
    for (const MarkerRecord& m : c.markers) {
        if (m.sent && (begin_ms < 0 || m.send_start_ms < begin_ms)) begin_ms = m.send_start_ms;
        end_ms = std::max(end_ms, m.send_end_ms);
        for (const Sighting& x : m.sightings) end_ms = std::max(end_ms, x.at_ms);
    }
    for (const UnexpectedLine& u : c.unexpected) end_ms = std::max(end_ms, u.where.at_ms);
    begin_ms = std::clamp(begin_ms, 0.0, end_ms - 1);
    const auto x_of = [&](double at) { return label_width + (at - begin_ms) / (end_ms - begin_ms) * axis_width; };

    std::string h;
    h += "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
         "<meta charset=\"utf-8\"/>\n<title>stream_hook_soak timeline</title>\n<style>\n"
         "body{font-family:sans-serif;margin:1em}\n"
         "text{font-family:monospace;font-size:11px}\n"
         ".send{fill:#bbb}\n.stream{fill:#1f77b4}\n.hook{fill:#ff7f0e}\n"
         ".lost text.label{fill:#c00}\n.duplicated text.label,.refused-arrived text.label{fill:#c00}\n"
         ".bar{fill:#1f77b4}\n.axis{stroke:#888}\n</style>\n</head>\n<body>\n";
    h += "<h1>stream_hook_soak timeline</h1>\n<p class=\"summary\">SOAK_SEED=" + std::to_string(s.seed) + "; " +
         std::to_string(s.messages) + " messages, " + std::to_string(s.senders) + " senders, " +
         std::to_string(s.hook_checkers) + " hook checkers. Sent " + std::to_string(t.sent) + ", acknowledged " +
         std::to_string(t.acknowledged) + ", exactly once " + std::to_string(t.exactly_once) + ", lost " +
         std::to_string(t.lost) + ", duplicated " + std::to_string(t.duplicated) + ", unexpected " +
         std::to_string(t.unexpected) + ".</p>\n";
    h += "<p>Each row is one marker: its send run as a grey bar, each sighting on the stream as a blue dot and "
         "in a hook check as an orange square, in ms from the start. " +
         std::to_string(anomalous_rows) + " anomalous rows first, then " + std::to_string(take) +
         " of the markers delivered exactly once.</p>\n";

    const double height = top + row_height * static_cast<double>(rows.size() + c.unexpected.size()) + 10;
    h += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"timeline\" width=\"" + num(label_width + axis_width + 20) +
         "\" height=\"" + num(height) + "\">\n";
    for (int i = 0; i <= 10; ++i) {
        const double at = begin_ms + (end_ms - begin_ms) * i / 10;
        h += "<line class=\"axis\" x1=\"" + num(x_of(at)) + "\" y1=\"" + num(top - 8) + "\" x2=\"" + num(x_of(at)) +
             "\" y2=\"" + num(height) + "\"/><text x=\"" + num(x_of(at)) + "\" y=\"" + num(top - 12) +
             "\" text-anchor=\"middle\">" + ms(at) + "</text>\n";
    }
    double y = top;
    for (const MarkerRecord* m : rows) {
        const Outcome o = outcome_of(*m);
        h += "<g class=\"row " + std::string(outcome_name(o)) + "\" data-marker=\"" + escaped(m->text) +
             "\" data-outcome=\"" + std::string(outcome_name(o)) + "\">";
        h += "<text class=\"label\" x=\"4\" y=\"" + num(y + 11) + "\">" + escaped(m->text) + " " +
             std::string(outcome_name(o)) + "</text>";
        h += "<rect class=\"send\" x=\"" + num(x_of(m->send_start_ms)) + "\" y=\"" + num(y + 3) + "\" width=\"" +
             num(std::max(1.0, x_of(m->send_end_ms) - x_of(m->send_start_ms))) +
             "\" height=\"10\"><title>send " + ms(m->send_start_ms) + "-" + ms(m->send_end_ms) + " ms, exit " +
             std::to_string(m->exit_code) + "</title></rect>";
        for (const Sighting& x : m->sightings) {
            if (x.path == Path::stream) {
                h += "<circle class=\"stream\" cx=\"" + num(x_of(x.at_ms)) + "\" cy=\"" + num(y + 8) +
                     "\" r=\"4\"><title>stream at " + ms(x.at_ms) + " ms</title></circle>";
            } else {
                h += "<rect class=\"hook\" x=\"" + num(x_of(x.at_ms) - 4) + "\" y=\"" + num(y + 4) +
                     "\" width=\"8\" height=\"8\"><title>hook check #" + std::to_string(x.hook_check) + " at " +
                     ms(x.at_ms) + " ms</title></rect>";
            }
        }
        h += "</g>\n";
        y += row_height;
    }
    for (const UnexpectedLine& u : c.unexpected) {
        h += "<g class=\"row unexpected\" data-marker=\"" + escaped(u.text) + "\" data-outcome=\"unexpected\">";
        h += "<text class=\"label\" x=\"4\" y=\"" + num(y + 11) + "\">unexpected " + escaped(u.text) + "</text>";
        h += std::string(u.where.path == Path::stream ? "<circle class=\"stream\" cx=\"" : "<circle class=\"hook\" cx=\"") +
             num(x_of(u.where.at_ms)) + "\" cy=\"" + num(y + 8) + "\" r=\"4\"/></g>\n";
        y += row_height;
    }
    h += "</svg>\n";

    // Latency histogram: 20 equal bins from 0 to the largest latency.
    const std::vector<double> lat = delivery_latencies(c);
    constexpr int bins = 20;
    const double top_ms = std::max(1.0, percentile(lat, 100));
    std::vector<std::size_t> counts(bins, 0);
    for (const double v : lat) ++counts[std::min<std::size_t>(bins - 1, static_cast<std::size_t>(v / top_ms * bins))];
    const std::size_t tallest = std::max<std::size_t>(1, *std::max_element(counts.begin(), counts.end()));
    h += "<h2>Delivery latency (send end to first sighting)</h2>\n<p>p50 " + ms(percentile(lat, 50)) + " ms, p95 " +
         ms(percentile(lat, 95)) + " ms, max " + ms(percentile(lat, 100)) + " ms over " +
         std::to_string(lat.size()) + " markers.</p>\n";
    h += "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"histogram\" width=\"640\" height=\"240\">\n";
    for (int i = 0; i < bins; ++i) {
        const double bar = 180.0 * static_cast<double>(counts[i]) / static_cast<double>(tallest);
        const double from = top_ms * i / bins;
        const double to = top_ms * (i + 1) / bins;
        h += "<rect class=\"bar\" data-from=\"" + num(from) + "\" data-to=\"" + num(to) + "\" data-count=\"" +
             std::to_string(counts[i]) + "\" x=\"" + num(20 + i * 30.0) + "\" y=\"" + num(200 - bar) +
             "\" width=\"26\" height=\"" + num(bar) + "\"><title>" + ms(from) + "-" + ms(to) + " ms: " +
             std::to_string(counts[i]) + "</title></rect>";
        if (i % 4 == 0) {
            h += "<text x=\"" + num(20 + i * 30.0) + "\" y=\"216\">" + ms(from) + "</text>";
        }
        h += '\n';
    }
    h += "<text x=\"20\" y=\"234\">ms (max " + ms(top_ms) + ")</text>\n</svg>\n</body>\n</html>\n";
    return h;
}

}  // namespace soak
