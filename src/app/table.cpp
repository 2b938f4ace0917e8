// The results table: sections of rows in the text area, and the cell writers
// that fill a row when its result arrives.
#include <map>
#include <optional>

#include "app.hpp"
#include "text_rules.hpp"

namespace quellaro {

namespace {

constexpr std::string_view HEADER_LINE = "File Name\t  LUFS\t    TP\t   LRA\n";
const std::string SEPARATOR_LINE = std::string(93, '-') + "\n";

// Where a file's cells go: the end of its row, and the stripe the row was
// drawn with. None when the file has no row (the table was cleared since).
struct RowEnd {
    std::string at;
    std::string stripe;
};

std::optional<RowEnd> row_end(const std::map<std::string, int>& lines,
                              const std::map<std::string, std::string>& stripes,
                              const std::string& path) {
    auto line_it = lines.find(path);
    if (line_it == lines.end()) return std::nullopt;
    auto tag_it = stripes.find(path);
    return RowEnd{std::to_string(line_it->second) + ".end",
                  tag_it == stripes.end() ? "bg_odd" : tag_it->second};
}

}  // namespace

void AudioAnalyzerApp::_setup_table_display(const std::vector<std::string>& files) {
    // The section goes in with one insert command: a batch of thousands of
    // files must not hold up the window for long. Tk keeps a line break of
    // its own after the text, so the character before "end" is on the line
    // where the section begins.
    const std::string start = tcl.call({result_text, "index", "end - 1 chars"});
    int line = std::stoi(start.substr(0, start.find('.')));

    std::vector<tk::Obj> words{result_text, "insert", "end"};
    words.reserve(5 + 4 * files.size());
    if (show_header) {
        data_row_count = 0;
        words.insert(words.end(), {HEADER_LINE, tk::Obj::list({"header", "bg_header"})});
    } else {
        words.insert(words.end(), {SEPARATOR_LINE, "label"});
    }
    const tk::Obj stripes[] = {"bg_odd", "bg_even"};
    const tk::Obj name_tags[] = {tk::Obj::list({"filename", "bg_odd"}),
                                 tk::Obj::list({"filename", "bg_even"})};
    const tk::Obj line_break = "\n";
    for (const std::string& path : files) {
        // A line break in a name would push every later row off its line;
        // shown as a picture, each row is exactly one line.
        const std::string shown = shorten_name(line_safe(base_name(path), false));
        const int stripe = data_row_count % 2 == 0 ? 0 : 1;
        ++data_row_count;
        ++line;
        words.insert(words.end(), {shown, name_tags[stripe], line_break, stripes[stripe]});
        file_lines[path] = line;
        file_bg_tags[path] = stripe == 0 ? "bg_odd" : "bg_even";
    }
    tcl.eval(words);
}

void AudioAnalyzerApp::insert_at_line(const std::string& filepath, const std::string& lufs_str,
                                      const std::string& lufs_tag, const std::string& tp_str,
                                      const std::string& tp_tag, const std::string& lra_str,
                                      const std::string& lra_tag) {
    tcl.post([=, this] {
        _insert_at_line(filepath, lufs_str, lufs_tag, tp_str, tp_tag, lra_str, lra_tag);
    });
}

void AudioAnalyzerApp::_insert_at_line(const std::string& filepath, const std::string& lufs_str,
                                       const std::string& lufs_tag, const std::string& tp_str,
                                       const std::string& tp_tag, const std::string& lra_str,
                                       const std::string& lra_tag) {
    const std::optional<RowEnd> row = row_end(file_lines, file_bg_tags, filepath);
    if (!row) return;
    const std::string& at = row->at;
    const std::string& stripe = row->stripe;
    tcl.eval({result_text, "insert", at, "\t", stripe, line_safe(lufs_str, false),
              tk::Obj::list({lufs_tag, stripe}), "\t", stripe, line_safe(tp_str, false),
              tk::Obj::list({tp_tag, stripe}), "\t", stripe, line_safe(lra_str, false),
              tk::Obj::list({lra_tag, stripe})});
}

void AudioAnalyzerApp::insert_error_at_line(const std::string& filepath,
                                            const std::string& error_str, const std::string& tag) {
    tcl.post([=, this] { _insert_error_at_line(filepath, error_str, tag); });
}

void AudioAnalyzerApp::_insert_error_at_line(const std::string& filepath,
                                             const std::string& error_str, const std::string& tag) {
    const std::optional<RowEnd> row = row_end(file_lines, file_bg_tags, filepath);
    if (!row) return;
    const std::string& at = row->at;
    const std::string& stripe = row->stripe;
    tcl.eval({result_text, "insert", at, line_safe(error_str, true), tk::Obj::list({tag, stripe})});
}

}  // namespace quellaro
