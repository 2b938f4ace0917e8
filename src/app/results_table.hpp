// The results table: a read-only text area with a line per row of the
// results model, the guide while it holds no rows, each row's cells and
// verdict mark, judged against the chosen target and judged anew when the
// target changes. It writes what the model holds and places the rows on
// their lines; the model itself is the window's.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/display_scale.hpp"
#include "app/tk.hpp"
#include "app/window_text.hpp"
#include "engine/results_model.hpp"
#include "engine/targets.hpp"

namespace quellaro {

class ResultsTable {
  public:
    // The table's frame goes into `parent`, for the window to pack. With
    // `guide_for_drops` the guide asks for a drop, else for Select Files.
    ResultsTable(tk::Interp& interp, const DisplayScale& scale, const std::string& parent,
                 ResultsModel& rows, bool guide_for_drops);
    ResultsTable(const ResultsTable&) = delete;
    ResultsTable& operator=(const ResultsTable&) = delete;

    // The rows the table shows, and where it lives.
    const ResultsModel& rows() const { return rows_; }
    tk::Interp& interp() const { return tcl_; }
    const DisplayScale& scale() const { return scale_; }

    // Writes the model's rows from `first` on as a section of the table:
    // under the column titles when the table starts afresh, else under a
    // separator. The rows take the lines they were written on.
    void write_section(size_t first, bool with_header);
    // An ended file's rows, as the model now holds them: its line takes the
    // first track's name, and a line for each further track goes in below
    // it (the model has moved the later rows' lines down to match). A file
    // that still goes by the name it waited under is left as it is. Returns
    // how many lines went in.
    int write_file_rows(const FileRows& file);
    // Writes a row's cells at the end of its line, coloured as their tags
    // say whatever the target; nothing for a row the table has not written
    // yet.
    void write_cells(const ResultRow& row, const Cells& cells);
    // An ended row's cells and verdict mark, made from its outcome and
    // judged against every target.
    void write_ended_row(const ResultRow& row);
    // The colour a value cell shows at a text index, as its tag names it
    // ("value_good", "value_warn", "value_normal"); "" off a value.
    std::string value_tag_at(const std::string& index) const;

    // The rows are judged against `chosen` and `custom` from now on; with
    // `custom_changed` the rows' custom judgements are made anew.
    void use_targets(const Target& chosen, const Target& custom, bool custom_changed);
    // The target the rows are coloured for.
    const Target& target() const { return chosen_; }

    // Whether the table holds nothing but the guide (or white space), so a
    // new batch may start it afresh.
    bool shows_guide_only() const;
    // Empties the area and shows the guide.
    void clear();
    // Deletes the whole content of the area.
    void empty_area();
    // The guide as the area reads it back (the pictographs are images).
    const std::string& guide_text() const { return guide_shown_text_; }

    // The whole text of the area, and the text of one line.
    std::string area_text() const;
    std::string line_text(int line) const;

    // Scrolls so that the line stands at the top of the view, or into view.
    void show_line_at_top(int line);
    void see_line(int line);
    // The line under the point (x, y) of the area; none below the last.
    std::optional<int> line_at(int x, int y) const;
    // Highlights the line as the selected row (none: no highlight).
    void highlight_line(std::optional<int> line);
    // Binds an event of the area to a script (a command of the caller's
    // and its % fields).
    void bind(std::string_view event, const std::vector<tk::Obj>& script);

    // Sets every pixel figure of the table from the scale, the verdict
    // marks redrawn for it.
    void apply_pixel_figures();

    // The path names, fixed once the table is built, and the images of the
    // pass and the fail mark as drawn for the scale: for the window's layout
    // and for programs that drive the window (tests, benchmarks).
    struct Widgets {
        std::string frame, text, scrollbar, pass_mark, fail_mark;
    };
    const Widgets& widgets() const { return widgets_; }

  private:
    void make_read_only();
    void show_guide();
    // The font family for the table: "MS Gothic" where installed, else a
    // CJK monospaced font whose wide glyphs are twice its narrow ones.
    std::string font_family() const;

    void rejudge_rows();
    // The row's verdict mark at the start of its line (none for a row
    // without values), in place of the one it had.
    void write_verdict_mark(const ResultRow& row);
    // The pass and fail marks, drawn for the scale.
    void make_verdict_marks();
    // A switch of target must cost the same at ten rows and at ten
    // thousand, so no row is touched by it. Every row is judged against
    // every target (the built-in ones, then the custom one: its "slots")
    // as it is written, and carries its judgements as one pattern per
    // value (a tone tag) and one for its verdict (a mark image shared by
    // the rows of that pattern). A switch only recolours the tone tags and
    // redraws the mark images, a few of each.
    size_t chosen_slot() const;
    std::vector<const Target*> target_slots() const;
    // The tone tag of a pattern of colour classes, one letter per slot
    // ('g' good, 'w' warn, 'n' normal), made on first use.
    std::string tone_tag(const std::string& pattern);
    // The mark image of a pattern of verdicts ('p' pass, 'f' fail per
    // slot), made on first use.
    std::string mark_image(const std::string& pattern);
    // Every tone tag and mark image shows the chosen slot's class.
    void recolour();
    // The cells with a tag per value (its tone tag, or what else it names).
    void write_cells_toned(const ResultRow& row, const Cells& cells,
                           const std::array<std::string, 3>& tags);
    // An ended row's cells, each value judged against every slot.
    void write_ended_cells(const ResultRow& row);
    struct MarkImage {
        std::string name;
        bool drawn = false, pass = false;
    };
    // The image shows the pass or the fail mark.
    void draw_mark_image(MarkImage& image, bool pass);
    void size_mark_image(const std::string& image);

    tk::Interp& tcl_;
    const DisplayScale& scale_;
    ResultsModel& rows_;
    const bool guide_for_drops_;
    Widgets widgets_;
    std::string guide_shown_text_;
    Target chosen_ = default_target();
    Target custom_ = default_custom_target();
    unsigned long marks_made_ = 0;
    // By pattern: the mark images, and the letter each tone tag shows.
    std::map<std::string, MarkImage> mark_images_;
    std::map<std::string, char> tones_;
    // The highlighted line; its tag is made at the first highlight, so the
    // table has only its own tags until then.
    std::optional<int> highlighted_;
    bool highlight_made_ = false;
};

}  // namespace quellaro
