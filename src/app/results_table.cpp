#include "app/results_table.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>

#include "app/icon.hpp"
#include "app/palette.hpp"
#include "base/text_join.hpp"
#include "engine/text_rules.hpp"

namespace quellaro {

namespace {

constexpr std::string_view DROP_GUIDE_HEAD = "\n\n        ";
constexpr std::string_view DROP_GUIDE_MIDDLE = "  Drop media files here  ";
constexpr std::string_view DROP_GUIDE_TAIL = "\n\n        or click [Select Files] button";
constexpr std::string_view FOLDER_PICTOGRAPH = "\U0001F4C1";
constexpr std::string_view PLAIN_GUIDE =
    "\n\n        Click [Select Files] button\n\n        (For drag & drop: install tkdnd, the "
    "Tk drag-and-drop extension)";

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

// The mark's size and the gap after it, as on a 96-dpi screen.
constexpr int MARK_SIZE = 11;
constexpr int MARK_GAP = 5;

// Whether pixel (x, y) of a mark of size s lies on its stroke: a tick for
// a pass, a cross for a fail, each about a sixth of the size thick.
bool on_stroke(bool pass, int x, int y, int s) {
    const double px = x + 0.5, py = y + 0.5, n = s;
    const double half = std::max(1.0, n / 12.0);
    auto near = [&](double x1, double y1, double x2, double y2) {
        const double dx = x2 - x1, dy = y2 - y1;
        double t = ((px - x1) * dx + (py - y1) * dy) / (dx * dx + dy * dy);
        t = std::clamp(t, 0.0, 1.0);
        const double ex = x1 + t * dx - px, ey = y1 + t * dy - py;
        return std::sqrt(ex * ex + ey * ey) <= half;
    };
    if (pass)
        return near(0.08 * n, 0.55 * n, 0.38 * n, 0.85 * n) ||
               near(0.38 * n, 0.85 * n, 0.92 * n, 0.15 * n);
    return near(0.15 * n, 0.15 * n, 0.85 * n, 0.85 * n) ||
           near(0.85 * n, 0.15 * n, 0.15 * n, 0.85 * n);
}

// A value's colour class as one letter of a tone pattern, and back.
char tone_letter(std::string_view tag) {
    if (tag == "value_good") return 'g';
    if (tag == "value_warn") return 'w';
    return 'n';
}

const char* tone_colour(char letter) {
    switch (letter) {
        case 'g':
            return palette::VALUE_GOOD;
        case 'w':
            return palette::VALUE_WARN;
        default:
            return palette::VALUE_NORMAL;
    }
}

int to_int(const std::string& text) {
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

ResultsTable::ResultsTable(tk::Interp& interp, const DisplayScale& scale, const std::string& parent,
                           ResultsModel& rows, bool guide_for_drops)
    : tcl_(interp), scale_(scale), rows_(rows), guide_for_drops_(guide_for_drops) {
    widgets_.frame = parent + ".result_frame";
    widgets_.text = widgets_.frame + ".result_text";
    widgets_.scrollbar = widgets_.frame + ".scrollbar";
    const std::string& text = widgets_.text;
    const std::string& scrollbar = widgets_.scrollbar;

    tcl_.eval({"ttk::labelframe", widgets_.frame, "-text", "Results"});
    const std::string family = font_family();
    auto font = [&family](int size, bool bold) {
        return bold ? tk::Obj::list({family, size, "bold"}) : tk::Obj::list({family, size});
    };
    tcl_.eval({"ttk::scrollbar", scrollbar, "-orient", "vertical", "-command",
               tk::Obj::list({text, "yview"})});
    // Four rows requested: a window made smaller takes the graph below the
    // table down before the rows a reader needs (see the window's layout).
    tcl_.eval({"text", text, "-wrap", "none", "-font", font(11, false), "-width", 1, "-height", 4,
               "-yscrollcommand", tk::Obj::list({scrollbar, "set"})});
    tcl_.eval({"pack", scrollbar, "-side", "right", "-fill", "y"});
    tcl_.eval({"pack", text, "-side", "left", "-fill", "both", "-expand", 1});
    make_read_only();

    auto tag = [&](const char* name, std::initializer_list<tk::Obj> options) {
        std::vector<tk::Obj> words{text, "tag", "configure", name};
        words.insert(words.end(), options);
        tcl_.eval(words);
    };
    tag("header", {"-foreground", palette::ACCENT, "-font", font(11, true)});
    tag("filename", {"-foreground", palette::DEEP_ACCENT, "-font", font(11, true)});
    tag("label", {"-foreground", palette::LABEL});
    tag("value_good", {"-foreground", palette::VALUE_GOOD, "-font", font(11, true)});
    tag("value_warn", {"-foreground", palette::VALUE_WARN, "-font", font(11, true)});
    tag("value_normal", {"-foreground", palette::VALUE_NORMAL, "-font", font(11, true)});
    tag("error", {"-foreground", palette::ERROR, "-font", font(11, true)});
    tag("guide", {"-foreground", palette::MUTED, "-font", font(12, false)});
    tag("bg_header", {"-background", palette::HEADER_BACKGROUND});
    tag("bg_odd", {"-background", palette::ODD_ROW});
    tag("bg_even", {"-background", palette::EVEN_ROW});

    show_guide();
    apply_pixel_figures();
}

void ResultsTable::apply_pixel_figures() {
    const auto px = [this](int at_96_dpi) { return scale_.px(at_96_dpi); };
    tcl_.eval({widgets_.frame, "configure", "-padding", px(5)});
    // The stops grow with the screen as the font does, so forty columns of
    // a name still end before the first and each value ends under its title.
    tcl_.eval({widgets_.text, "configure", "-spacing3", px(4), "-tabs",
               tk::Obj::list({px(450), "left", px(530), "left", px(610), "left"})});
    tcl_.eval(
        {widgets_.text, "tag", "configure", "bg_header", "-spacing1", px(4), "-spacing3", px(4)});
    make_verdict_marks();
}

std::string ResultsTable::font_family() const {
    std::vector<std::string> families =
        tk::list_elements(tcl_.raw(), tcl_.eval({"font", "families"}).get());
    auto has = [&](std::string_view f) {
        for (const std::string& family : families)
            if (family == f) return true;
        return false;
    };
    for (std::string_view f : {"MS Gothic", "IPAGothic", "Noto Sans Mono CJK JP"})
        if (has(f)) return std::string(f);
    return tcl_.call({"font", "actual", "TkFixedFont", "-family"});
}

void ResultsTable::show_guide() {
    if (guide_for_drops_) {
        // Tk 8.6 on X11 draws U+1F4C1 as a box, so the pictograph is an
        // image where one could be made.
        const std::string image = folder_pictograph_image(tcl_, scale_);
        auto pictograph = [&] {
            if (image.empty()) {
                tcl_.eval({widgets_.text, "insert", "end", FOLDER_PICTOGRAPH, "guide"});
            } else {
                const std::string at = tcl_.call({widgets_.text, "index", "end - 1 chars"});
                tcl_.eval(
                    {widgets_.text, "image", "create", at, "-image", image, "-align", "center"});
                tcl_.eval({widgets_.text, "tag", "add", "guide", at});
            }
        };
        tcl_.eval({widgets_.text, "insert", "end", DROP_GUIDE_HEAD, "guide"});
        pictograph();
        tcl_.eval({widgets_.text, "insert", "end", DROP_GUIDE_MIDDLE, "guide"});
        pictograph();
        tcl_.eval({widgets_.text, "insert", "end", DROP_GUIDE_TAIL, "guide"});
    } else {
        tcl_.eval({widgets_.text, "insert", "end", PLAIN_GUIDE, "guide"});
    }
    guide_shown_text_ = area_text();
}

bool ResultsTable::shows_guide_only() const {
    return is_fresh(area_text(), guide_shown_text_);
}

void ResultsTable::clear() {
    empty_area();
    show_guide();
}

void ResultsTable::make_read_only() {
    // The program writes into the area all the time (a row per result), so
    // the widget stays "normal" for its own inserts: the user's way to write
    // is taken away instead. The area's own bindings (the graph's keys, the
    // drop) come first and stay as they are; Tk's scripts for the copied
    // events are taken from its Text class as it stands, not rewritten here.
    for (std::string_view event : READING_EVENTS) {
        const std::string script = tcl_.call({"bind", "Text", event});
        if (!script.empty()) tcl_.eval({"bind", TABLE_CLASS_TAG, event, script});
    }
    std::vector<tk::Obj> tags;
    for (std::string& tag :
         tk::list_elements(tcl_.raw(), tcl_.eval({"bindtags", widgets_.text}).get()))
        tags.emplace_back(tag == "Text" ? std::string(TABLE_CLASS_TAG) : tag);
    tcl_.eval({"bindtags", widgets_.text, tk::Obj::list(tags)});
}

void ResultsTable::write_section(size_t first, bool with_header) {
    // The section goes in with one insert command: a batch of thousands of
    // files must not hold up the window for long. Tk keeps a line break of
    // its own after the text, so the character before "end" is on the line
    // where the section begins.
    const std::string start = tcl_.call({widgets_.text, "index", "end - 1 chars"});
    const int line = std::stoi(start.substr(0, start.find('.')));

    const std::vector<ResultRow>& rows = rows_.rows();
    std::vector<tk::Obj> words{widgets_.text, "insert", "end"};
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
    tcl_.eval(words);
    rows_.place(first, line + 1);
}

int ResultsTable::write_file_rows(const FileRows& file) {
    const std::vector<ResultRow>& rows = rows_.rows();
    if (file.count == 0 || file.first + file.count > rows.size()) return 0;
    const ResultRow& first = rows[file.first];
    if (first.line <= 0) return 0;
    // The line holds the name the file was waiting under; a file that
    // still goes by it keeps its line untouched.
    const std::string name = row_name_text(first);
    if (file.count == 1 && name == line_text(first.line)) return 0;

    // The model gave the track rows the lines below the file's own and moved
    // every later row down by as many: the text moves the same way, in one
    // insert, each new line on the file's stripe.
    const std::string at = std::to_string(first.line) + ".0";
    const tk::Obj stripe = stripe_tag(first.stripe);
    const tk::Obj name_tags = tk::Obj::list({"filename", stripe});
    std::vector<tk::Obj> words{widgets_.text, "insert", at, name, name_tags};
    words.reserve(5 + 4 * file.count);
    for (size_t k = 1; k < file.count; ++k)
        words.insert(words.end(), {"\n", stripe, row_name_text(rows[file.first + k]), name_tags});
    tcl_.eval({widgets_.text, "delete", at, std::to_string(first.line) + ".end"});
    tcl_.eval(words);
    const int inserted = static_cast<int>(file.count - 1);
    // The highlight's tag moved down with its text.
    if (highlighted_ && *highlighted_ > first.line) *highlighted_ += inserted;
    return inserted;
}

void ResultsTable::write_cells_toned(const ResultRow& row, const Cells& cells,
                                     const std::array<std::string, 3>& tags) {
    if (row.line <= 0) return;
    const std::string at = std::to_string(row.line) + ".end";
    const tk::Obj stripe = stripe_tag(row.stripe);
    if (cells.error) {
        tcl_.eval({widgets_.text, "insert", at, line_safe(*cells.error, true),
                   tk::Obj::list({"error", stripe})});
        return;
    }
    const auto& v = cells.values;
    tcl_.eval({widgets_.text, "insert", at, "\t", stripe, line_safe(v[0], false),
               tk::Obj::list({tags[0], stripe}), "\t", stripe, line_safe(v[2], false),
               tk::Obj::list({tags[1], stripe}), "\t", stripe, line_safe(v[4], false),
               tk::Obj::list({tags[2], stripe})});
}

void ResultsTable::show_line_at_top(int line) {
    tcl_.eval({widgets_.text, "yview", std::to_string(line) + ".0"});
}

void ResultsTable::empty_area() {
    tcl_.eval({widgets_.text, "delete", "1.0", "end"});
}

std::string ResultsTable::area_text() const {
    return tcl_.call({widgets_.text, "get", "1.0", "end - 1 chars"});
}

std::string ResultsTable::line_text(int line) const {
    const std::string n = std::to_string(line);
    return tcl_.call({widgets_.text, "get", n + ".0", n + ".end"});
}

void ResultsTable::see_line(int line) {
    tcl_.eval({widgets_.text, "see", std::to_string(line) + ".0"});
}

std::optional<int> ResultsTable::line_at(int x, int y) const {
    const std::string& text = widgets_.text;
    const std::string at =
        tcl_.call({text, "index", join_text({"@", std::to_string(x), ",", std::to_string(y)})});
    const int line = to_int(at);
    // Below the last line the index is still the last line: only a point
    // on the line itself is on it.
    tk::Obj box = tcl_.eval({text, "dlineinfo", std::to_string(line) + ".0"});
    const std::vector<std::string> parts = tk::list_elements(tcl_.raw(), box.get());
    if (parts.size() < 4) return std::nullopt;
    const int top = to_int(parts[1]);
    if (y < top || y >= top + to_int(parts[3])) return std::nullopt;
    return line;
}

void ResultsTable::highlight_line(std::optional<int> line) {
    const std::string& text = widgets_.text;
    highlighted_ = line;
    if (!line) {
        if (highlight_made_) tcl_.eval({text, "tag", "remove", "selected_row", "1.0", "end"});
        return;
    }
    // Made after the stripes, so it shows above them.
    if (!highlight_made_) {
        tcl_.eval({text, "tag", "configure", "selected_row", "-background", palette::SELECTED_ROW});
        highlight_made_ = true;
    }
    tcl_.eval({text, "tag", "remove", "selected_row", "1.0", "end"});
    const std::string n = std::to_string(*line);
    tcl_.eval({text, "tag", "add", "selected_row", n + ".0", n + ".0 + 1 lines"});
    see_line(*line);
}

void ResultsTable::bind(std::string_view event, const std::vector<tk::Obj>& script) {
    tcl_.eval({"bind", widgets_.text, event, tk::Obj::list(script)});
}

std::string ResultsTable::value_tag_at(const std::string& index) const {
    for (std::string& tag :
         tk::list_elements(tcl_.raw(), tcl_.eval({widgets_.text, "tag", "names", index}).get())) {
        if (!tag.starts_with("tone_")) continue;
        const std::string colour = tcl_.call({widgets_.text, "tag", "cget", tag, "-foreground"});
        if (colour == palette::VALUE_GOOD) return "value_good";
        if (colour == palette::VALUE_WARN) return "value_warn";
        return "value_normal";
    }
    return "";
}

void ResultsTable::make_verdict_marks() {
    const int size = scale_.px(MARK_SIZE);
    const int gap = scale_.px(MARK_GAP);
    for (const bool pass : {true, false}) {
        std::string& name = pass ? widgets_.pass_mark : widgets_.fail_mark;
        if (name.empty())
            name = tcl_.call({"image", "create", "photo"});
        else
            tcl_.eval({name, "blank"});
        tcl_.eval({name, "configure", "-width", size + gap, "-height", size});
        const char* colour = pass ? palette::VALUE_GOOD : palette::VALUE_WARN;
        for (int y = 0; y < size; ++y) {
            // One put per run of the stroke along a row of pixels.
            for (int x = 0; x < size;) {
                if (!on_stroke(pass, x, y, size)) {
                    ++x;
                    continue;
                }
                int end = x;
                while (end < size && on_stroke(pass, end, y, size)) ++end;
                tcl_.eval({name, "put", colour, "-to", x, y, end, y + 1});
                x = end;
            }
        }
    }
    // The rows' marks, redrawn from the new ones.
    const size_t slot = chosen_slot();
    for (auto& [pattern, image] : mark_images_) {
        size_mark_image(image.name);
        image.drawn = false;
        draw_mark_image(image, pattern[slot] == 'p');
    }
}

std::vector<const Target*> ResultsTable::target_slots() const {
    std::vector<const Target*> slots;
    for (const Target& t : builtin_targets()) slots.push_back(&t);
    slots.push_back(&custom_);
    return slots;
}

size_t ResultsTable::chosen_slot() const {
    const std::vector<Target>& all = builtin_targets();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].key == chosen_.key) return i;
    return all.size();
}

std::string ResultsTable::tone_tag(const std::string& pattern) {
    std::string tag = "tone_" + pattern;
    if (tones_.try_emplace(pattern, pattern[chosen_slot()]).second) {
        // Made bold at once; only the colour follows the chosen target.
        const tk::Obj bold = tcl_.eval({widgets_.text, "tag", "cget", "value_good", "-font"});
        tcl_.eval({widgets_.text, "tag", "configure", tag, "-font", bold, "-foreground",
                   tone_colour(pattern[chosen_slot()])});
    }
    return tag;
}

std::string ResultsTable::mark_image(const std::string& pattern) {
    auto [it, made] = mark_images_.try_emplace(pattern);
    if (made) {
        it->second.name = tcl_.call({"image", "create", "photo"});
        size_mark_image(it->second.name);
        draw_mark_image(it->second, pattern[chosen_slot()] == 'p');
    }
    return it->second.name;
}

void ResultsTable::size_mark_image(const std::string& image) {
    tcl_.eval({image, "configure", "-width", tcl_.call({"image", "width", widgets_.pass_mark}),
               "-height", tcl_.call({"image", "height", widgets_.pass_mark})});
}

void ResultsTable::draw_mark_image(MarkImage& image, bool pass) {
    // Every row that shows the image is told of a change, so an image that
    // shows the same mark on the new target is left alone.
    if (image.drawn && image.pass == pass) return;
    // "set": the mark's clear pixels must clear the other mark's stroke.
    tcl_.eval({image.name, "copy", pass ? widgets_.pass_mark : widgets_.fail_mark,
               "-compositingrule", "set"});
    image.drawn = true;
    image.pass = pass;
}

void ResultsTable::recolour() {
    const size_t slot = chosen_slot();
    for (auto& [pattern, shown] : tones_) {
        // Recolouring a tag redraws every range it covers: only a change is
        // made.
        if (shown == pattern[slot]) continue;
        shown = pattern[slot];
        tcl_.eval({widgets_.text, "tag", "configure", "tone_" + pattern, "-foreground",
                   tone_colour(shown)});
    }
    for (auto& [pattern, image] : mark_images_) draw_mark_image(image, pattern[slot] == 'p');
}

void ResultsTable::write_verdict_mark(const ResultRow& row) {
    if (row.line <= 0) return;
    const std::string n = std::to_string(row.line);
    const std::string start = n + ".0";
    std::string pattern;
    if (row.state == RowState::Measured) {
        if (const std::optional<ResultRecord> record = row.record())
            for (const Target* slot : target_slots()) {
                const std::optional<Verdict> verdict = judge(*slot, *record);
                if (!verdict) {
                    pattern.clear();
                    break;
                }
                pattern += verdict->pass ? 'p' : 'f';
            }
    }
    const std::string wanted = pattern.empty() ? "" : mark_image(pattern);
    if (!tcl_.call({widgets_.text, "dump", "-image", start, start + " + 1 chars"}).empty()) {
        // A mark that stays as it was is left alone: Tk lets go of an
        // embedded image by a search through every use of it, so replacing
        // thousands of marks would take long.
        if (tcl_.call({widgets_.text, "image", "cget", start, "-image"}) == wanted) return;
        tcl_.eval({widgets_.text, "delete", start});
    }
    if (wanted.empty()) return;
    // A name of its own: Tk makes a taken name unique by trying "#1", "#2"
    // and so on, a search per mark that thousands of rows make slow.
    tcl_.eval({widgets_.text, "image", "create", start, "-image", wanted, "-align", "center",
               "-name", "verdict" + std::to_string(++marks_made_)});
    std::vector<tk::Obj> tags{"filename", stripe_tag(row.stripe)};
    if (highlighted_ == row.line) tags.emplace_back("selected_row");
    for (const tk::Obj& tag : tags) tcl_.eval({widgets_.text, "tag", "add", tag, start});
}

void ResultsTable::write_ended_cells(const ResultRow& row) {
    if (!row.outcome) return;
    std::optional<Cells> shown;
    std::array<std::string, 3> tones;
    for (const Target* slot : target_slots()) {
        std::optional<Cells> cells = cells_of(*row.outcome, *slot);
        if (!cells) return;
        if (!cells->error)
            for (size_t k = 0; k < 3; ++k) tones[k] += tone_letter(cells->values[2 * k + 1]);
        if (!shown) shown = std::move(cells);
    }
    if (shown->error) {
        write_cells_toned(row, *shown, {});
        return;
    }
    write_cells_toned(row, *shown, {tone_tag(tones[0]), tone_tag(tones[1]), tone_tag(tones[2])});
}

void ResultsTable::write_cells(const ResultRow& row, const Cells& cells) {
    std::array<std::string, 3> tags;
    const size_t slots = target_slots().size();
    for (size_t k = 0; k < 3; ++k) {
        const std::string& tag = cells.values[2 * k + 1];
        const bool tone = tag == "value_good" || tag == "value_warn" || tag == "value_normal";
        tags[k] = tone && !cells.error ? tone_tag(std::string(slots, tone_letter(tag))) : tag;
    }
    write_cells_toned(row, cells, tags);
}

void ResultsTable::rejudge_rows() {
    for (const ResultRow& row : rows_.rows()) {
        if (row.line <= 0 || row.state != RowState::Measured || !row.outcome) continue;
        const std::string n = std::to_string(row.line);
        // The cells from the first tab on; the name before it stays.
        const std::string tab =
            tcl_.call({widgets_.text, "search", "-exact", "\t", n + ".0", n + ".end"});
        if (!tab.empty()) tcl_.eval({widgets_.text, "delete", tab, n + ".end"});
        write_ended_cells(row);
        write_verdict_mark(row);
    }
}

void ResultsTable::write_ended_row(const ResultRow& row) {
    write_ended_cells(row);
    write_verdict_mark(row);
}

void ResultsTable::use_targets(const Target& chosen, const Target& custom, bool custom_changed) {
    chosen_ = chosen;
    custom_ = custom;
    // New custom values judge the rows anew in their custom slot; any other
    // switch only recolours.
    if (custom_changed) rejudge_rows();
    recolour();
}

}  // namespace quellaro
