// The results table: sections of rows in the text area, and the cell writers
// that fill a row when its result arrives.
#include "app/app.hpp"
#include "app/graph_panel.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {

namespace {

constexpr std::string_view HEADER_LINE = "File Name\t  LUFS\t    TP\t   LRA\n";
const std::string SEPARATOR_LINE = std::string(93, '-') + "\n";

// Stands in the results area's bindtags where the Text class was, with only
// the class bindings that read: the pointer's selection and focus, moving the
// caret and the selection with keys, copying, scrolling. Everything that
// writes (typing, Return, BackSpace, Delete, Tab, paste, middle-click paste,
// cut, undo) has no binding here, so a key the window does not take for
// itself goes on to the toplevel and "all" as in any read-only widget.
constexpr std::string_view TABLE_CLASS_TAG = "QuellaroTable";
constexpr std::string_view READING_EVENTS[] = {
    "<1>", "<B1-Motion>", "<Double-1>", "<Triple-1>", "<Shift-1>", "<Double-Shift-1>",
    "<Triple-Shift-1>", "<B1-Leave>", "<B1-Enter>", "<ButtonRelease-1>", "<Control-1>",
    "<Double-Control-1>", "<Control-B1-Motion>", "<<PrevChar>>", "<<NextChar>>", "<<PrevLine>>",
    "<<NextLine>>", "<<SelectPrevChar>>", "<<SelectNextChar>>", "<<SelectPrevLine>>",
    "<<SelectNextLine>>", "<<PrevWord>>", "<<NextWord>>", "<<PrevPara>>", "<<NextPara>>",
    "<<SelectPrevWord>>", "<<SelectNextWord>>", "<<SelectPrevPara>>", "<<SelectNextPara>>",
    "<Prior>", "<Shift-Prior>", "<Next>", "<Shift-Next>", "<Control-Prior>", "<Control-Next>",
    "<<LineStart>>", "<<SelectLineStart>>", "<<LineEnd>>", "<<SelectLineEnd>>", "<Control-Home>",
    "<Control-Shift-Home>", "<Control-End>", "<Control-Shift-End>", "<Control-space>", "<Select>",
    "<Control-Shift-space>", "<Shift-Select>", "<<SelectAll>>", "<<SelectNone>>", "<<Copy>>",
    "<Control-Tab>", "<Control-Shift-Tab>", "<Meta-b>", "<Meta-f>", "<Meta-less>", "<Meta-greater>",
    // Scrolling, and the middle button's drag that scans the view (its
    // release would paste the selection: left out).
    "<2>", "<B2-Motion>", "<MouseWheel>", "<Shift-MouseWheel>", "<4>", "<5>", "<Shift-4>",
    "<Shift-5>"};

}  // namespace

void AudioAnalyzerApp::make_area_read_only() {
    // The program writes into the area all the time (a row per result), so
    // the widget stays "normal" for its own inserts: the user's way to write
    // is taken away instead. The area's own bindings (the graph's keys, the
    // drop) come first and stay as they are; Tk's scripts for the copied
    // events are taken from its Text class as it stands, not rewritten here.
    for (std::string_view event : READING_EVENTS) {
        const std::string script = tcl.call({"bind", "Text", event});
        if (!script.empty()) tcl.eval({"bind", TABLE_CLASS_TAG, event, script});
    }
    std::vector<tk::Obj> tags;
    for (std::string& tag : tk::list_elements(tcl.raw(), tcl.eval({"bindtags", result_text}).get()))
        tags.emplace_back(tag == "Text" ? std::string(TABLE_CLASS_TAG) : tag);
    tcl.eval({"bindtags", result_text, tk::Obj::list(tags)});
}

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
    std::vector<std::pair<int, std::string>> rows;
    rows.reserve(files.size());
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
        rows.emplace_back(line, path);
    }
    tcl.eval(words);
    graph_->add_rows(rows);
}

AudioAnalyzerApp::Row AudioAnalyzerApp::row_of(const std::string& filepath) const {
    Row row;
    auto tag_it = file_bg_tags.find(filepath);
    if (tag_it != file_bg_tags.end()) row.stripe = tag_it->second;
    auto line_it = file_lines.find(filepath);
    if (line_it != file_lines.end()) row.line = line_it->second;
    return row;
}

void AudioAnalyzerApp::write_value_cells(const Row& row, const std::string& lufs_str,
                                         const std::string& lufs_tag, const std::string& tp_str,
                                         const std::string& tp_tag, const std::string& lra_str,
                                         const std::string& lra_tag) {
    if (row.line <= 0) return;
    const std::string at = std::to_string(row.line) + ".end";
    const std::string& stripe = row.stripe;
    tcl.eval({result_text, "insert", at, "\t", stripe, line_safe(lufs_str, false),
              tk::Obj::list({lufs_tag, stripe}), "\t", stripe, line_safe(tp_str, false),
              tk::Obj::list({tp_tag, stripe}), "\t", stripe, line_safe(lra_str, false),
              tk::Obj::list({lra_tag, stripe})});
}

void AudioAnalyzerApp::write_error_cell(const Row& row, const std::string& error_str,
                                        const std::string& tag) {
    if (row.line <= 0) return;
    const std::string at = std::to_string(row.line) + ".end";
    tcl.eval(
        {result_text, "insert", at, line_safe(error_str, true), tk::Obj::list({tag, row.stripe})});
}

void AudioAnalyzerApp::show_line_at_top(int line) {
    tcl.eval({result_text, "yview", std::to_string(line) + ".0"});
}

void AudioAnalyzerApp::empty_area() {
    tcl.eval({result_text, "delete", "1.0", "end"});
}

std::string AudioAnalyzerApp::area_text() const {
    return tcl.call({result_text, "get", "1.0", "end - 1 chars"});
}

std::string AudioAnalyzerApp::line_text(int line) const {
    const std::string n = std::to_string(line);
    return tcl.call({result_text, "get", n + ".0", n + ".end"});
}

}  // namespace quellaro
