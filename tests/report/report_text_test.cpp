// The report's and the JSON Lines' text from records made here: names shown
// as text whatever bytes they hold, the rule that keeps an archive's report
// small, and the pieces the JSON carries a name that is not UTF-8 by.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/json_lines.hpp"
#include "engine/report_html.hpp"
#include "measure/tracks.hpp"

namespace quellaro {
namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(ReportText, NamesAreTextNeverMarkup) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
        {"a\"b'c&d", "a&quot;b&#39;c&amp;d"},
        {"esc\x1b[31m", "esc\u241b[31m"},
        {"line\nbreak\r", "line\u240abreak\u240d"},
        {"del\x7f", "del\u2421"},
        {"c1\u0085", "c1\\u0085"},
        {"bad\xff\xfe", "bad\ufffd\ufffd"},
        {"\u202eevil", "\u202eevil"},  // kept, and isolated by <bdi> where shown
        {"\U0001f3b5", "\U0001f3b5"},
    };
    for (const Case& c : cases) EXPECT_EQ(html_text(c.name), c.shown) << c.name;
}

ResultRecord measured(const std::string& name, double lufs) {
    ResultRecord r(name, "/a/" + name, lufs, -3.0, 2.0, std::nullopt);
    r.length_seconds = 1.0;
    return r;
}

std::shared_ptr<const LoudnessHistory> history_of(double lufs) {
    auto h = std::make_shared<LoudnessHistory>();
    for (int f = 1; f <= 40; ++f) h->add_frame(f * 0.1, lufs, f >= 30 ? lufs : std::nan(""), -3.0);
    return h;
}

TEST(ReportText, AnArchiveKeepsSectionsForWhatFailsAndBoundsThePassingOnes) {
    ReportInput input;
    input.target = *find_target("ebu-r128");
    const size_t passing = REPORT_PASSING_SECTIONS + 20;
    const size_t failing = REPORT_FAILING_SECTIONS + 3;
    for (size_t i = 0; i < passing; ++i) {
        input.records.push_back(measured("p" + std::to_string(i) + ".wav", -23.0));
        // Failing files after the passing ones' bound still get their sections.
        if (i == passing - 5)
            for (size_t k = 0; k < failing; ++k)
                input.records.push_back(measured("loud" + std::to_string(k) + ".wav", -10.0));
    }
    input.records.emplace_back("short.wav", "/a/short.wav", std::nullopt, std::nullopt,
                               std::nullopt, std::string("Too short"));
    for (const ResultRecord& r : input.records)
        input.histories.push_back(r.error ? nullptr : history_of(*r.values.integrated_lufs));
    const std::string html = report_html_text(input);
    EXPECT_EQ(count_of(html, "<article class=\"track\""),
              REPORT_PASSING_SECTIONS + REPORT_FAILING_SECTIONS);
    EXPECT_EQ(count_of(html, "<svg"), REPORT_PASSING_SECTIONS + REPORT_FAILING_GRAPHS);
    // The rest are rows of the closing table, each with its verdict, and
    // the summary's links still lead to them.
    EXPECT_EQ(count_of(html, "<td>PASS</td>"), 20u);
    EXPECT_EQ(count_of(html, "<td>FAIL: 12.5 LU too loud</td>"), 3u);
    EXPECT_EQ(count_of(html, "<td>Not measured: Too short</td>"), 1u);
    const std::string last = "t" + std::to_string(input.records.size() - 1);
    EXPECT_NE(html.find("href=\"#" + last + "\""), std::string::npos);
    EXPECT_NE(html.find("<tr id=\"" + last + "\""), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // Nothing fetched: no link, no source, no import.
    for (const char* outside : {"src=", "href=\"http", "@import", "url("})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
}

CorrectionRecord correction(std::optional<double> gain, std::optional<double> lufs,
                            std::optional<double> peak, std::string verdict, std::string note,
                            std::string copy) {
    CorrectionRecord c;
    c.gain_db = gain;
    c.after.integrated_lufs = lufs;
    c.after.true_peak = peak;
    c.verdict = std::move(verdict);
    c.note = std::move(note);
    c.copy = std::move(copy);
    return c;
}

// The text between the article of `name` and its end.
std::string article_of(const std::string& html, const std::string& name) {
    const size_t at = html.find("<bdi>/a/" + name + "</bdi>");
    if (at == std::string::npos) return {};
    return html.substr(at, html.find("</article>", at) - at);
}

// Where correction ran, each corrected track shows its copy beside the
// original, and the summary counts what was corrected; where it did not,
// the report is as before.
TEST(ReportText, ACorrectionStandsBesideTheOriginal) {
    ReportInput input;
    input.target = *find_target("ebu-r128");
    input.records = {measured("quiet.wav", -30.0), measured("loud.wav", -10.0),
                     measured("fine.wav", -23.0), measured("untouched.wav", -30.0)};
    input.records.emplace_back("short.wav", "/a/short.wav", std::nullopt, std::nullopt,
                               std::nullopt, std::string("Too short"));
    const std::string plain = report_html_text(input);
    input.records[0].correction = correction(7.0, -23.0, 4.0, "Pass", "", "/out/quiet <1>.wav");
    input.records[1].correction =
        correction(-13.0, -23.1, -3.0, "Fail", "copy removed: 0.1 LU too quiet", "");
    input.records[2].correction =
        correction(std::nullopt, std::nullopt, std::nullopt, "", "already passing", "");
    input.records[3].correction = correction(std::nullopt, std::nullopt, std::nullopt, "",
                                             "not corrected: the folder is read-only", "");
    const std::string html = report_html_text(input);

    EXPECT_EQ(plain.find("Corrected"), std::string::npos);
    EXPECT_EQ(plain.find("class=\"correction"), std::string::npos);
    EXPECT_NE(html.find("<th>Not measured</th><th>Corrected</th><th>Not corrected</th></tr>"
                        "<tr><td>5</td><td>5</td><td>1</td><td>3</td><td>1</td><td>1</td>"
                        "<td>2</td></tr>"),
              std::string::npos);

    struct Case {
        std::string name;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"quiet.wav",
         {"data-corrected=\"yes\"",
          "<tr><td>Integrated loudness</td><td>-30.0 LUFS</td><td>-23.0 LUFS</td></tr>",
          "<tr><td>True peak</td><td>-3.0 dBTP</td><td>4.0 dBTP</td></tr>",
          "<tr><td>Verdict</td><td>FAIL</td><td>PASS</td></tr>", "<dt>Gain</dt><dd>+7.0 dB</dd>",
          "<dt>Copy</dt><dd><bdi>/out/quiet &lt;1&gt;.wav</bdi></dd>"}},
        {"loud.wav",
         {"data-corrected=\"no\"", "<tr><td>Verdict</td><td>FAIL</td><td>FAIL</td></tr>",
          "<dt>Gain</dt><dd>-13.0 dB</dd>", "<dt>Note</dt><dd>copy removed: 0.1 LU too quiet</dd>",
          "<dt>Copy</dt><dd>none</dd>"}},
        {"fine.wav",
         {"<dt>Gain</dt><dd>none (no copy written)</dd><dt>Note</dt><dd>already passing</dd>"}},
        {"untouched.wav", {"<dt>Note</dt><dd>not corrected: the folder is read-only</dd>"}},
    };
    for (const Case& c : cases) {
        const std::string article = article_of(html, c.name);
        ASSERT_FALSE(article.empty()) << c.name;
        for (const std::string& part : c.shown)
            EXPECT_NE(article.find(part), std::string::npos) << c.name << ": " << part;
    }
    // Only a measured copy has values to set beside the original's.
    EXPECT_EQ(article_of(html, "fine.wav").find("<table class=\"corrected\""), std::string::npos);
    EXPECT_EQ(article_of(html, "short.wav").find("correction"), std::string::npos);
    EXPECT_NE(html.find("quiet.wav</bdi></a>: FAIL, 6.5 LU too quiet; corrected</li>"),
              std::string::npos);

    // A file past the sections' bound: its correction in the closing table.
    for (size_t i = 0; i < REPORT_PASSING_SECTIONS; ++i)
        input.records.insert(input.records.begin(), measured("p" + std::to_string(i), -23.0));
    input.records.push_back(measured("last.wav", -23.4));
    input.records.back().correction = correction(0.4, -23.0, -2.6, "Pass", "", "/out/last.wav");
    const std::string archive = report_html_text(input);
    EXPECT_NE(archive.find("<th>Verdict</th><th>Correction</th></tr>"), std::string::npos);
    EXPECT_NE(archive.find("<td>PASS</td><td>Corrected: -23.0 LUFS, -2.6 dBTP, PASS (+0.4 dB); "
                           "<bdi>/out/last.wav</bdi></td></tr>"),
              std::string::npos);
}

TEST(JsonLines, ANameThatIsNotUtf8KeepsItsBytes) {
    ResultRecord r = measured("caf\xe9.wav", -23.0);
    const std::string line = json_lines_text({r}, *find_target("ebu-r128"));
    const nlohmann::json o = nlohmann::json::parse(line);
    EXPECT_EQ(o["file_name"], "caf\ufffd.wav");
    EXPECT_EQ(o["path_bytes"], base64_text("/a/caf\xe9.wav"));
    EXPECT_FALSE(nlohmann::json::parse(
                     json_lines_text({measured("ok.wav", -23.0)}, *find_target("ebu-r128")))
                     .contains("path_bytes"));
}

TEST(JsonLines, Base64AsTheRfcGivesIt) {
    // RFC 4648, section 10.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe", "//4="},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_text(bytes), text) << text;
}

TEST(JsonLines, ChannelsFromFfmpegsLayoutNames) {
    const std::pair<const char*, int> cases[] = {
        {"mono", 1},  {"stereo", 2},     {"5.1(side)", 6},
        {"7.1", 8},   {"4 channels", 4}, {"1 channels (FL)", 1},
        {"22.2", 24}, {"", 0},           {"weird", 0},
    };
    for (const auto& [layout, channels] : cases)
        EXPECT_EQ(layout_channels(layout), channels) << layout;
}

}  // namespace
}  // namespace quellaro
