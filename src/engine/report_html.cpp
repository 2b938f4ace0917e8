#include "engine/report_html.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "base/text_join.hpp"
#include "base/unicode.hpp"
#include "engine/csv.hpp"
#include "engine/text_rules.hpp"
#include "measure/tracks.hpp"

namespace quellaro {

namespace {

// One term of a <dl class="facts">: `html` is markup already.
void append_fact(std::string& out, std::string_view what, const std::string& html) {
    out += "<dt>";
    out += what;
    out += "</dt><dd>";
    out += html;
    out += "</dd>";
}

// A browser lays out what is off screen only when it comes near, section by
// section and for the closing table by chunks of this many rows, each its
// own table of the same fixed columns: a report of a whole archive opens
// without laying out its every row first.
constexpr size_t TABLE_CHUNK_ROWS = 500;

// Black and white must read too: the verdict is a word, the band a grey
// fill with edges, momentary a thin line, short-term a thick one.
constexpr std::string_view STYLE = R"(
body{font-family:sans-serif;margin:2em;color:#000;background:#fff;max-width:60em}
h1{font-size:1.6em}h2{font-size:1.3em;margin-top:2em}h3{font-size:1.1em}
bdi{unicode-bidi:isolate;white-space:pre-wrap;overflow-wrap:anywhere}
table{border-collapse:collapse;margin:.5em 0}
th,td{border:1px solid #555;padding:.2em .6em;text-align:left}
td.n{text-align:right;font-variant-numeric:tabular-nums}
dl.facts{display:grid;grid-template-columns:max-content auto;gap:.1em 1em;margin:.5em 0}
dl.facts dt{font-weight:bold}dl.facts dd{margin:0}
.verdict{font-weight:bold;font-size:1.1em}
.fail{color:#a00000}.pass{color:#005a00}.none{color:#444}
.keep{break-inside:avoid;page-break-inside:avoid}
.correction{border-left:4px solid #555;padding-left:.8em;margin:.8em 0}
svg{display:block;margin:.5em 0}
svg .band{fill:#ddd;stroke:#777;stroke-width:1}
svg .momentary{fill:none;stroke:#36c;stroke-width:1}
svg .short-term{fill:none;stroke:#000;stroke-width:2.5}
svg .integrated{stroke:#c00;stroke-width:1.5;stroke-dasharray:6 4}
svg .axis{stroke:#000;stroke-width:1}svg .grid{stroke:#ccc;stroke-width:.5}
svg text{font:11px sans-serif;fill:#000}
section.file{content-visibility:auto;contain-intrinsic-size:auto 900px}
table.further{table-layout:fixed;width:100%}table.further th:first-child{width:34%}
div.rows{content-visibility:auto;contain-intrinsic-size:auto 16000px}
@media print{body{margin:0;max-width:none}section.file{break-before:page;page-break-before:always}
section.file,div.rows{content-visibility:visible}
a{color:#000}}
)";

std::string number_text(const std::optional<double>& value) {
    return value ? one_decimal(*value) : std::string("\u2014");
}

void append_row(std::string& out, std::initializer_list<std::string_view> cells, bool header) {
    out += "<tr>";
    for (const std::string_view cell : cells) {
        out += header ? "<th>" : "<td>";
        out += cell;
        out += header ? "</th>" : "</td>";
    }
    out += "</tr>";
}

// One decimal, and never "0.0" for a value outside its limit.
std::string amount_text(double amount) {
    const std::string text = one_decimal(std::fabs(amount));
    return text == "0.0" ? "0.1" : text;
}

struct Row {
    std::string_view metric;
    std::optional<double> value;
    std::string_view unit;
    std::string limit;  // empty: the target sets none
    Mark mark;
    // How far from the limit it broke or kept: over the top, under the bottom.
    std::optional<double> over;
    std::optional<double> under;
};

std::string result_text(const Row& r) {
    if (!r.value) return "No value";
    if (r.limit.empty()) return "Shown only (no limit)";
    if (r.mark == Mark::Warning) {
        if (r.over && *r.over > 0)
            return "Fail: " + amount_text(*r.over) + " " + std::string(r.unit) + " over";
        if (r.under && *r.under > 0)
            return "Fail: " + amount_text(*r.under) + " " + std::string(r.unit) + " under";
        return "Fail";
    }
    // The margin left to the nearer limit.
    double spare = 1e9;
    if (r.over) spare = std::min(spare, -*r.over);
    if (r.under) spare = std::min(spare, -*r.under);
    if (spare >= 1e9 || !std::isfinite(spare)) return "Pass";
    return "Pass (" + one_decimal(std::max(spare, 0.0)) + " " + std::string(r.unit) + " inside)";
}

std::vector<Row> rows_of(const ResultRecord& r, const Target& t) {
    std::vector<Row> rows;
    const auto with = [](const std::optional<double>& v, double limit, bool upper) {
        return v ? std::optional<double>(upper ? *v - limit : limit - *v) : std::nullopt;
    };
    std::string integrated_limit;
    if (t.integrated_centre)
        integrated_limit = one_decimal(*t.integrated_centre) + " \u00b1 " +
                           one_decimal(*t.integrated_centre - t.integrated_low) + " LU (" +
                           one_decimal(t.integrated_low) + " to " + one_decimal(t.integrated_high) +
                           " LUFS)";
    else
        integrated_limit =
            one_decimal(t.integrated_low) + " to " + one_decimal(t.integrated_high) + " LUFS";
    const auto& v = r.values;
    rows.push_back({"Integrated loudness", v.integrated_lufs, "LU", integrated_limit,
                    integrated_mark(t, v.integrated_lufs),
                    with(v.integrated_lufs, t.integrated_high, true),
                    with(v.integrated_lufs, t.integrated_low, false)});
    rows.push_back(
        {"True peak", v.true_peak, "dB", "\u2264 " + one_decimal(t.true_peak_max) + " dBTP",
         true_peak_mark(t, v.true_peak), with(v.true_peak, t.true_peak_max, true), std::nullopt});
    const auto upper = [&](std::string_view metric, const std::optional<double>& value,
                           const std::optional<double>& limit, std::string_view unit,
                           std::string_view limit_unit, Mark mark) {
        rows.push_back({metric, value, unit,
                        limit ? "\u2264 " + one_decimal(*limit) + " " + std::string(limit_unit)
                              : std::string(),
                        mark, limit ? with(value, *limit, true) : std::nullopt, std::nullopt});
    };
    upper("Loudness range", v.lra, t.lra_max, "LU", "LU", lra_mark(t, v.lra));
    upper("Max momentary", r.max_momentary, t.momentary_max, "LU", "LUFS",
          momentary_mark(t, r.max_momentary));
    upper("Max short-term", r.max_short_term, t.short_term_max, "LU", "LUFS",
          short_term_mark(t, r.max_short_term));
    return rows;
}

constexpr std::string_view METRIC_UNITS[] = {"LUFS", "dBTP", "LU", "LUFS", "LUFS"};

// The loudness over time: the target's band, momentary and short-term
// lines from the kept bins, and the integrated value across.
void append_graph(std::string& out, const LoudnessHistory& h, const Target& t,
                  const std::optional<double>& integrated) {
    constexpr double W = 720, H = 240, LEFT = 44, RIGHT = 26, TOP = 10, BOTTOM = 24;
    const double duration =
        std::max(h.duration(), h.bin_count() > 0 ? h.bin(h.bin_count() - 1).end : 0.0);
    const double span = duration > 0 ? duration : 1.0;
    double top = 0, bottom = -60;
    bottom = std::min(bottom, std::floor((t.integrated_low - 6) / 6) * 6);
    if (integrated && std::isfinite(*integrated))
        bottom = std::min(bottom, std::floor((*integrated - 6) / 6) * 6);
    bottom = std::max(bottom, -96.0);
    top = std::max(top, std::ceil(t.integrated_high / 6) * 6);
    const auto x = [&](double s) {
        return LEFT + (W - LEFT - RIGHT) * std::clamp(s / span, 0.0, 1.0);
    };
    const auto y = [&](double lufs) {
        return TOP + (H - TOP - BOTTOM) * std::clamp((top - lufs) / (top - bottom), 0.0, 1.0);
    };
    const auto n = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", v);
        return std::string(text);
    };
    const auto line_at = [&](const char* cls, double x1, double y1, double x2, double y2) {
        out += join_text({"<line class=\"", cls, "\" x1=\"", n(x1), "\" y1=\"", n(y1), "\" x2=\"",
                          n(x2), "\" y2=\"", n(y2), "\"/>"});
    };
    const auto text_at = [&](double tx, double ty, const char* anchor, const std::string& label) {
        out += join_text({"<text x=\"", n(tx), "\" y=\"", n(ty), "\" text-anchor=\"", anchor, "\">",
                          label, "</text>"});
    };
    out += join_text({"<svg class=\"graph\" xmlns=\"http://www.w3.org/2000/svg\" width=\"", n(W),
                      "\" height=\"", n(H), "\" viewBox=\"0 0 ", n(W), " ", n(H),
                      "\" role=\"img\" aria-label=\"Loudness over time\">"});
    for (double level = top; level >= bottom; level -= 6) {
        line_at("grid", LEFT, y(level), W - RIGHT, y(level));
        text_at(LEFT - 4, y(level) + 4, "end", std::to_string(static_cast<int>(level)));
    }
    out += join_text({"<rect class=\"band\" x=\"", n(LEFT), "\" y=\"", n(y(t.integrated_high)),
                      "\" width=\"", n(W - LEFT - RIGHT), "\" height=\"",
                      n(std::max(1.0, y(t.integrated_low) - y(t.integrated_high))), "\"/>"});
    // A line per run of bins with a level; a gap where the meter had none.
    const auto line = [&](const char* cls, auto level_of) {
        std::string points;
        const auto flush = [&] {
            if (!points.empty())
                out += join_text({"<polyline class=\"", cls, "\" points=\"", points, "\"/>"});
            points.clear();
        };
        // Bins beyond what the width shows are taken together, their
        // highest level kept, so a graph's size is bounded whatever the
        // history holds.
        const size_t step = (h.bin_count() + REPORT_GRAPH_POINTS - 1) / REPORT_GRAPH_POINTS;
        for (size_t i = 0; i < h.bin_count(); i += step) {
            std::optional<double> level;
            const double start = h.bin(i).start;
            double end = start;
            for (size_t k = i; k < std::min(i + step, h.bin_count()); ++k) {
                const LoudnessBin b = h.bin(k);
                end = b.end;
                if (const std::optional<double> v = level_of(b); v && (!level || *v > *level))
                    level = v;
            }
            if (!level) {
                flush();
                continue;
            }
            // A lone column still shows: its start and end.
            points +=
                join_text({n(x(start)), ",", n(y(*level)), " ", n(x(end)), ",", n(y(*level)), " "});
        }
        flush();
    };
    line("momentary", [](const LoudnessBin& b) { return b.momentary_high; });
    line("short-term", [](const LoudnessBin& b) { return b.short_term_high; });
    if (integrated && std::isfinite(*integrated))
        line_at("integrated", LEFT, y(*integrated), W - RIGHT, y(*integrated));
    line_at("axis", LEFT, H - BOTTOM, W - RIGHT, H - BOTTOM);
    for (int k = 0; k <= 4; ++k) {
        const double s = span * k / 4;
        text_at(x(s), H - 8, "middle", n(s) + " s");
    }
    out += "</svg>";
    out +=
        "<p class=\"legend\">Grey band: the target's integrated range. Thin line: momentary "
        "(highest per bin). Thick line: short-term. Dashed line: integrated. LUFS.</p>";
}

std::string verdict_html(const ResultRecord& r, const std::optional<Verdict>& v) {
    if (!v) {
        return "<p class=\"verdict none\">Not measured" +
               (r.error ? ": " + html_text(*r.error) : std::string()) + "</p>";
    }
    if (v->pass) return "<p class=\"verdict pass\">PASS</p>";
    return "<p class=\"verdict fail\">FAIL: " + html_text(v->reason) + "</p>";
}

std::string name_html(std::string_view name) {
    return "<bdi>" + html_text(name) + "</bdi>";
}

// Signed, so a gain down reads as one.
std::string gain_text(double gain_db) {
    const std::string text = one_decimal(gain_db);
    return (text.starts_with('-') || text == "0.0" ? text : "+" + text) + " dB";
}

// Whether the track's copy was kept passing: what the summary counts as
// corrected. A passing track left alone is neither corrected nor not.
bool corrected(const CorrectionRecord& c) {
    return !c.copy.empty() && c.verdict == "Pass";
}
bool not_corrected(const ResultRecord& r, const std::optional<Verdict>& v) {
    if (r.correction && corrected(*r.correction)) return false;
    // A file the meter could not read had nothing to correct from.
    if (!v) return r.correction.has_value();
    return !v->pass || (r.correction && !r.correction->copy.empty());
}

// The copy beside the original: its values and verdict, the gain it got,
// why, and where it is.
void append_correction(std::string& out, const ResultRecord& r, const std::optional<Verdict>& v) {
    const CorrectionRecord& c = *r.correction;
    out += "<div class=\"correction keep\"><h4>Correction</h4>";
    const bool measured_copy = c.after.integrated_lufs || c.after.true_peak || !c.verdict.empty();
    if (measured_copy) {
        out += "<table class=\"corrected\">";
        append_row(out, {"", "Original", "Corrected copy"}, true);
        const auto value = [](const std::optional<double>& x, std::string_view unit) {
            return x ? number_text(x) + " " + std::string(unit) : std::string("\u2014");
        };
        append_row(out,
                   {"Integrated loudness", value(r.values.integrated_lufs, "LUFS"),
                    value(c.after.integrated_lufs, "LUFS")},
                   false);
        append_row(
            out, {"True peak", value(r.values.true_peak, "dBTP"), value(c.after.true_peak, "dBTP")},
            false);
        const std::string before = !v ? "Not measured" : v->pass ? "PASS" : "FAIL";
        const std::string after = c.verdict == "Pass"   ? "PASS"
                                  : c.verdict == "Fail" ? "FAIL"
                                                        : std::string("\u2014");
        append_row(out, {"Verdict", before, after}, false);
        out += "</table>";
    }
    out += "<dl class=\"facts\">";
    const auto fact = [&out](std::string_view what, const std::string& html) {
        append_fact(out, what, html);
    };
    fact("Gain", c.gain_db ? gain_text(*c.gain_db) : std::string("none (no copy written)"));
    if (!c.note.empty()) fact("Note", html_text(c.note));
    fact("Copy", c.copy.empty() ? std::string("none") : name_html(c.copy));
    out += "</dl></div>";
}

// The closing table's cell for a correction.
std::string correction_cell(const CorrectionRecord& c) {
    std::string out;
    if (corrected(c))
        out = "Corrected: " + number_text(c.after.integrated_lufs) + " LUFS, " +
              number_text(c.after.true_peak) + " dBTP, PASS";
    else if (!c.verdict.empty())
        out = "Copy " + std::string(c.verdict == "Pass" ? "PASS" : "FAIL");
    else
        out = "No copy";
    if (c.gain_db) out += " (" + gain_text(*c.gain_db) + ")";
    if (!c.note.empty()) out += "; " + html_text(c.note);
    if (!c.copy.empty()) out += "; " + name_html(c.copy);
    return out;
}

void append_track(std::string& out, const ResultRecord& r, const LoudnessHistory* history,
                  const Target& t, size_t index, bool graph) {
    const std::optional<Verdict> v = judge(t, r);
    out += "<article class=\"track\" id=\"t" + std::to_string(index) + "\" data-verdict=\"";
    out += !v ? "none" : v->pass ? "pass" : "fail";
    out += "\"";
    if (r.correction)
        out += corrected(*r.correction) ? " data-corrected=\"yes\"" : " data-corrected=\"no\"";
    out += "><h3>";
    out += r.track > 0 ? "Track " + html_text(r.track_label) : std::string("The file's audio");
    out += "</h3>";
    out += verdict_html(r, v);
    out += "<dl class=\"facts\">";
    const auto fact = [&](std::string_view what, const std::string& value) {
        out += "<dt>";
        out += what;
        out += "</dt><dd>";
        out += value.empty() ? "unknown" : html_text(value);
        out += "</dd>";
    };
    fact("Codec", r.codec);
    fact("Sample rate", r.sample_rate > 0 ? std::to_string(r.sample_rate) + " Hz" : "");
    const int channels = layout_channels(r.channel_layout);
    fact("Channels", channels > 0 ? std::to_string(channels) : "");
    fact("Channel layout", r.channel_layout);
    fact("Length", r.length_seconds ? one_decimal(*r.length_seconds) + " s" : "");
    if (r.dual_mono) fact("Dual mono", "yes");
    out += "</dl><div class=\"keep\"><table class=\"values\">";
    append_row(out, {"Metric", "Measured", "Limit", "Result"}, true);
    const std::vector<Row> rows = rows_of(r, t);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        out += "<tr><td>";
        out += row.metric;
        out += "</td><td class=\"n\">";
        out += row.value ? number_text(row.value) + " " + std::string(METRIC_UNITS[i])
                         : std::string("\u2014");
        out += "</td><td>";
        out += row.limit.empty() ? std::string("\u2014") : row.limit;
        out += "</td><td>";
        out += result_text(row);
        out += "</td></tr>";
    }
    out += "</table>";
    if (r.correction) append_correction(out, r, v);
    if (history && graph && history->bin_count() > 0)
        append_graph(out, *history, t, r.values.integrated_lufs);
    else if (history && !graph)
        out += "<p class=\"legend\">Graph left out: the report draws the graphs of the first " +
               std::to_string(REPORT_FAILING_GRAPHS) + " failing tracks.</p>";
    out += "</div></article>";
}

// A file: its consecutive records of one path.
struct FileGroup {
    size_t first = 0;
    size_t count = 0;
};

}  // namespace

std::string html_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t next = pos;
        const char32_t c = uni::decode_next(text, pos, next);
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                if (c < 0x20) {
                    out += uni::encode_utf8(std::u32string(1, 0x2400 + c));
                } else if (c == 0x7f) {
                    out += "\u2421";
                } else if (c >= 0x80 && c < 0xa0) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(c));
                    out += code;
                } else if (c == 0xfffd) {
                    out += "\ufffd";
                } else {
                    out.append(text.substr(pos, next - pos));
                }
        }
        pos = next;
    }
    return out;
}

std::string report_time_now() {
    const std::tm local = local_time_now();
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return std::string(text, n);
}

std::string report_html_text(const ReportInput& in) {
    const Target& t = in.target;
    const std::vector<ResultRecord>& records = in.records;
    std::vector<FileGroup> files;
    for (size_t i = 0; i < records.size(); ++i) {
        if (i > 0 && records[i].filepath == records[i - 1].filepath && records[i].track > 0)
            ++files.back().count;
        else
            files.push_back({i, 1});
    }
    size_t passed = 0, failed = 0, unmeasured = 0;
    // Whether correction ran: then any record may carry one.
    const bool correcting = std::any_of(records.begin(), records.end(),
                                        [](const ResultRecord& r) { return r.correction; });
    size_t fixed = 0, unfixed = 0;
    std::vector<std::optional<Verdict>> verdicts;
    verdicts.reserve(records.size());
    for (const ResultRecord& r : records) {
        verdicts.push_back(judge(t, r));
        if (!verdicts.back())
            ++unmeasured;
        else if (verdicts.back()->pass)
            ++passed;
        else
            ++failed;
        if (r.correction && corrected(*r.correction))
            ++fixed;
        else if (correcting && not_corrected(r, verdicts.back()))
            ++unfixed;
    }

    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width\">"
        "<title>Loudness report</title><style>";
    out += STYLE;
    out += "</style></head><body>\n<header><h1>Loudness report</h1><dl class=\"facts\">";
    const auto fact = [&out](std::string_view what, const std::string& html) {
        append_fact(out, what, html);
    };
    fact("Written", html_text(in.written_at));
    fact("Program", html_text(in.program_version));
    fact("ffmpeg", in.ffmpeg_version.empty() ? "unknown" : html_text(in.ffmpeg_version));
    fact("Target", html_text(t.name) + " (" + html_text(t.key) + ")");
    fact("Its limits", html_text(target_rules_text(t)));
    fact("Its source",
         t.source.empty() ? std::string("the user's own values") : html_text(t.source));
    fact("Decides", std::string("integrated loudness and true peak") +
                        (t.lra_max || t.momentary_max || t.short_term_max
                             ? ", and the limits above on loudness range, maximum momentary or "
                               "short-term"
                             : "; loudness range, maximum momentary and short-term are shown "
                               "only"));
    fact("Basis of measurement",
         "ITU-R BS.1770 as ffmpeg's EBU R 128 meter (ebur128) measures: gating at "
         "\u221270 LUFS absolute and \u221210 LU relative; true peak by 4\u00d7 oversampling; "
         "values as the meter prints them, to one decimal");
    fact("Dual mono",
         in.dual_mono ? "on (a mono track measured as two loudspeakers play it)" : "off");
    out += "</dl></header>\n<section id=\"summary\"><h2>Summary</h2><table>";
    if (correcting) {
        append_row(
            out,
            {"Files", "Tracks", "Passed", "Failed", "Not measured", "Corrected", "Not corrected"},
            true);
        append_row(out,
                   {std::to_string(files.size()), std::to_string(records.size()),
                    std::to_string(passed), std::to_string(failed), std::to_string(unmeasured),
                    std::to_string(fixed), std::to_string(unfixed)},
                   false);
    } else {
        append_row(out, {"Files", "Tracks", "Passed", "Failed", "Not measured"}, true);
        append_row(out,
                   {std::to_string(files.size()), std::to_string(records.size()),
                    std::to_string(passed), std::to_string(failed), std::to_string(unmeasured)},
                   false);
    }
    out += "</table>";
    if (correcting)
        out +=
            "<p>Passed and Failed judge the originals; Corrected counts the tracks whose copy "
            "was kept passing, Not corrected the others that fail or whose copy did not pass.</p>";
    if (failed + unmeasured > 0) {
        out += "<h3>Failed or not measured</h3><ul class=\"failed\">";
        for (size_t i = 0; i < records.size(); ++i) {
            if (verdicts[i] && verdicts[i]->pass) continue;
            out += "<li><a href=\"#t" + std::to_string(i) + "\">" + name_html(records[i].filename) +
                   "</a>: ";
            out += verdicts[i]
                       ? "FAIL, " + html_text(verdicts[i]->reason)
                       : "not measured" + (records[i].error ? ", " + html_text(*records[i].error)
                                                            : std::string());
            if (records[i].correction)
                out += corrected(*records[i].correction) ? "; corrected" : "; not corrected";
            out += "</li>";
        }
        out += "</ul>";
    }
    out += "</section>\n";

    // Files past the bounds become rows of one table at the end.
    std::vector<const FileGroup*> tabled;
    size_t passing_shown = 0;
    size_t failing_shown = 0;
    size_t failing_graphs = 0;
    for (size_t f = 0; f < files.size(); ++f) {
        const FileGroup& g = files[f];
        bool all_pass = true;
        for (size_t i = g.first; i < g.first + g.count; ++i)
            all_pass = all_pass && verdicts[i] && verdicts[i]->pass;
        if (all_pass ? passing_shown >= REPORT_PASSING_SECTIONS
                     : failing_shown >= REPORT_FAILING_SECTIONS) {
            tabled.push_back(&g);
            continue;
        }
        (all_pass ? passing_shown : failing_shown) += g.count;
        const ResultRecord& head = records[g.first];
        out += "<section class=\"file\" id=\"f" + std::to_string(f) + "\"><h2>" +
               name_html(g.count > 1 || head.track > 0 ? base_name(head.filepath) : head.filename) +
               "</h2><p class=\"path\">" + name_html(head.filepath) + "</p>";
        for (size_t i = g.first; i < g.first + g.count; ++i) {
            const bool fails = verdicts[i] && !verdicts[i]->pass;
            const bool graph = !fails || failing_graphs < REPORT_FAILING_GRAPHS;
            if (fails && graph) ++failing_graphs;
            append_track(out, records[i], i < in.histories.size() ? in.histories[i].get() : nullptr,
                         t, i, graph);
        }
        out += "</section>\n";
    }
    if (!tabled.empty()) {
        out += "<section id=\"further\"><h2>Further files</h2><p>Past the first " +
               std::to_string(REPORT_PASSING_SECTIONS) + " passing and " +
               std::to_string(REPORT_FAILING_SECTIONS) +
               " other tracks, files are listed here without graphs.</p>";
        std::string head = "<thead>";
        if (correcting)
            append_row(head,
                       {"File", "Integrated (LUFS)", "True peak (dBTP)", "LRA (LU)", "Verdict",
                        "Correction"},
                       true);
        else
            append_row(head,
                       {"File", "Integrated (LUFS)", "True peak (dBTP)", "LRA (LU)", "Verdict"},
                       true);
        head += "</thead>";
        size_t rows = 0;
        for (const FileGroup* g : tabled)
            for (size_t i = g->first; i < g->first + g->count; ++i, ++rows) {
                if (rows % TABLE_CHUNK_ROWS == 0) {
                    if (rows > 0) out += "</tbody></table></div>\n";
                    out += "<div class=\"rows\"><table class=\"further\">" + head + "<tbody>";
                }
                const ResultRecord& r = records[i];
                out += "<tr id=\"t" + std::to_string(i) + "\"><td>" + name_html(r.filename) +
                       "</td><td class=\"n\">" + number_text(r.values.integrated_lufs) +
                       "</td><td class=\"n\">" + number_text(r.values.true_peak) +
                       "</td><td class=\"n\">" + number_text(r.values.lra) + "</td><td>";
                const std::optional<Verdict>& v = verdicts[i];
                out += !v ? "Not measured" + (r.error ? ": " + html_text(*r.error) : std::string())
                       : v->pass ? std::string("PASS")
                                 : "FAIL: " + html_text(v->reason);
                if (correcting) {
                    out += "</td><td>";
                    if (r.correction) out += correction_cell(*r.correction);
                }
                out += "</td></tr>";
            }
        out += "</tbody></table></div></section>\n";
    }
    out += "</body></html>\n";
    return out;
}

}  // namespace quellaro
