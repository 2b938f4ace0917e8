// The results table: sections of rows in the text area, and the cell writers
// that fill a row when its result arrives.
#include "app.hpp"
#include "text_rules.hpp"

namespace quellaro {

namespace {

constexpr std::string_view HEADER_LINE = "File Name\t  LUFS\t    TP\t   LRA\n";
const std::string SEPARATOR_LINE = std::string(93, '-') + "\n";

}  // namespace

void AudioAnalyzerApp::_setup_table_display(const std::vector<std::string>& files) {
    if (show_header) {
        data_row_count = 0;
        tcl.eval(
            {result_text, "insert", "end", HEADER_LINE, tk::Obj::list({"header", "bg_header"})});
    } else {
        tcl.eval({result_text, "insert", "end", SEPARATOR_LINE, "label"});
    }
    // Tk keeps a final line break of its own after the text, so the
    // character before "end" sits on the line that the first row will take.
    const std::string index = tcl.call({result_text, "index", "end - 1 chars"});
    int line = std::stoi(index.substr(0, index.find('.')));
    // One insert command for the whole section: a batch of thousands of files
    // must not hold the window up with a command per row.
    const tk::Obj odd("bg_odd"), even("bg_even");
    const tk::Obj odd_name = tk::Obj::list({"filename", "bg_odd"});
    const tk::Obj even_name = tk::Obj::list({"filename", "bg_even"});
    const tk::Obj line_break("\n");
    std::vector<tk::Obj> words{result_text, "insert", "end"};
    words.reserve(3 + 4 * files.size());
    for (const std::string& path : files) {
        // A line break in a name would push every later row off its line.
        const std::string shown = shorten_name(line_safe(base_name(path), false));
        const bool is_odd = data_row_count % 2 == 0;
        ++data_row_count;
        words.emplace_back(shown);
        words.push_back(is_odd ? odd_name : even_name);
        words.push_back(line_break);
        words.push_back(is_odd ? odd : even);
        file_lines[path] = line++;
        file_bg_tags[path] = is_odd ? "bg_odd" : "bg_even";
    }
    if (!files.empty()) tcl.eval(words);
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
    auto tag_it = file_bg_tags.find(filepath);
    const std::string stripe = tag_it == file_bg_tags.end() ? "bg_odd" : tag_it->second;
    auto line_it = file_lines.find(filepath);
    if (line_it == file_lines.end()) return;
    const std::string at = std::to_string(line_it->second) + ".end";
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
    auto tag_it = file_bg_tags.find(filepath);
    const std::string stripe = tag_it == file_bg_tags.end() ? "bg_odd" : tag_it->second;
    auto line_it = file_lines.find(filepath);
    if (line_it == file_lines.end()) return;
    const std::string at = std::to_string(line_it->second) + ".end";
    tcl.eval({result_text, "insert", at, line_safe(error_str, true), tk::Obj::list({tag, stripe})});
}

}  // namespace quellaro
