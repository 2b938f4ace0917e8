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
    for (const std::string& path : files) {
        // A line break in a name would push every later row off its line.
        const std::string shown = shorten_name(line_safe(base_name(path), false));
        const char* stripe = data_row_count % 2 == 0 ? "bg_odd" : "bg_even";
        ++data_row_count;
        tcl.eval({result_text, "insert", "end", shown, tk::Obj::list({"filename", stripe})});
        // Tk keeps a final line break of its own after the text, so the
        // character before "end" sits on the line just written.
        const std::string index = tcl.call({result_text, "index", "end - 1 chars"});
        const int line = std::stoi(index.substr(0, index.find('.')));
        file_lines[path] = line;
        file_bg_tags[path] = stripe;
        tcl.eval({result_text, "insert", "end", "\n", stripe});
    }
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
