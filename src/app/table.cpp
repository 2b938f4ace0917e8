// The results table: sections of rows in the text area, and the cell writers
// that fill a row when its result arrives.
#include "app/graph_panel.hpp"
#include "app/main_window.hpp"
#include "app/window_text.hpp"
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

void MainWindow::make_area_read_only() {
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

void MainWindow::write_section(size_t first, bool with_header) {
    // The section goes in with one insert command: a batch of thousands of
    // files must not hold up the window for long. Tk keeps a line break of
    // its own after the text, so the character before "end" is on the line
    // where the section begins.
    const std::string start = tcl.call({result_text, "index", "end - 1 chars"});
    const int line = std::stoi(start.substr(0, start.find('.')));

    const std::vector<ResultRow>& rows = results_.rows();
    std::vector<tk::Obj> words{result_text, "insert", "end"};
    words.reserve(5 + 4 * (rows.size() - std::min(first, rows.size())));
    if (with_header)
        words.insert(words.end(), {HEADER_LINE, tk::Obj::list({"header", "bg_header"})});
    else
        words.insert(words.end(), {SEPARATOR_LINE, "label"});
    const tk::Obj stripes[] = {"bg_odd", "bg_even"};
    const tk::Obj name_tags[] = {tk::Obj::list({"filename", "bg_odd"}),
                                 tk::Obj::list({"filename", "bg_even"})};
    const tk::Obj line_break = "\n";
    for (size_t i = first; i < rows.size(); ++i) {
        // A line break in a name would push every later row off its line;
        // shown as a picture, each row is exactly one line.
        const std::string shown = row_name_text(rows[i]);
        const int stripe = rows[i].stripe == Stripe::Odd ? 0 : 1;
        words.insert(words.end(), {shown, name_tags[stripe], line_break, stripes[stripe]});
    }
    tcl.eval(words);
    results_.place(first, line + 1);
}

void MainWindow::write_file_rows(const FileRows& file) {
    const std::vector<ResultRow>& rows = results_.rows();
    if (file.count == 0 || file.first + file.count > rows.size()) return;
    const ResultRow& first = rows[file.first];
    if (first.line <= 0) return;
    // The line holds the name the file was waiting under; a file that
    // still goes by it keeps its line untouched.
    const std::string name = row_name_text(first);
    if (file.count == 1 && name == line_text(first.line)) return;

    // The model gave the track rows the lines below the file's own and moved
    // every later row down by as many: the text moves the same way, in one
    // insert, each new line on the file's stripe.
    const std::string at = std::to_string(first.line) + ".0";
    const tk::Obj stripe = stripe_tag(first.stripe);
    const tk::Obj name_tags = tk::Obj::list({"filename", stripe});
    std::vector<tk::Obj> words{result_text, "insert", at, name, name_tags};
    words.reserve(5 + 4 * file.count);
    for (size_t k = 1; k < file.count; ++k)
        words.insert(words.end(), {"\n", stripe, row_name_text(rows[file.first + k]), name_tags});
    tcl.eval({result_text, "delete", at, std::to_string(first.line) + ".end"});
    tcl.eval(words);
    if (file.count > 1) graph_->lines_inserted(first.line, static_cast<int>(file.count - 1));
}

void MainWindow::write_cells_toned(const ResultRow& row, const Cells& cells,
                                   const std::array<std::string, 3>& tags) {
    if (row.line <= 0) return;
    const std::string at = std::to_string(row.line) + ".end";
    const tk::Obj stripe = stripe_tag(row.stripe);
    if (cells.error) {
        tcl.eval({result_text, "insert", at, line_safe(*cells.error, true),
                  tk::Obj::list({"error", stripe})});
        return;
    }
    const auto& v = cells.values;
    tcl.eval({result_text, "insert", at, "\t", stripe, line_safe(v[0], false),
              tk::Obj::list({tags[0], stripe}), "\t", stripe, line_safe(v[2], false),
              tk::Obj::list({tags[1], stripe}), "\t", stripe, line_safe(v[4], false),
              tk::Obj::list({tags[2], stripe})});
}

void MainWindow::show_line_at_top(int line) {
    tcl.eval({result_text, "yview", std::to_string(line) + ".0"});
}

void MainWindow::empty_area() {
    tcl.eval({result_text, "delete", "1.0", "end"});
}

std::string MainWindow::area_text() const {
    return tcl.call({result_text, "get", "1.0", "end - 1 chars"});
}

std::string MainWindow::line_text(int line) const {
    const std::string n = std::to_string(line);
    return tcl.call({result_text, "get", n + ".0", n + ".end"});
}

}  // namespace quellaro
