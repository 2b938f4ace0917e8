// Pure text rules of the results table: names, widths, line-safe cells.
#pragma once

#include <string>
#include <string_view>

namespace quellaro {

// The last component of a path, by the separator rule of paths.hpp.
std::string base_name(std::string_view path);

// One digit after the point, rounded to nearest with ties to even from the
// exact double, without any locale in the way: how the table and the CSV
// write a value.
std::string one_decimal(double value);

// Display width in columns: 2 for East Asian Width F or W, 1 otherwise.
int get_display_width(std::string_view text);

inline constexpr int MAX_FILENAME_WIDTH = 40;

// The name as the table shows it: whole when at most max_width columns wide,
// otherwise cut so that it and "..." fit in max_width columns.
std::string shorten_name(std::string_view name, int max_width = MAX_FILENAME_WIDTH);

// What stands between a file's name and its track's label in a track's name.
inline constexpr std::string_view TRACK_SEPARATOR = " \u00B7 ";

// A track's name as the table shows it, within max_width columns: the label
// stays whole and the file's name is cut before it ("a very long fil... · 2/3
// 5.1 eng"), so tracks of one file stay apart however long its name. An
// empty label gives shorten_name(base). A label too wide for any of the
// name to show is cut itself.
std::string shorten_track_name(std::string_view base, std::string_view track_label,
                               int max_width = MAX_FILENAME_WIDTH);

// Text for one table line: line breaks (and tabs, which mark a measured row)
// become visible control pictures, so no row can move off its line.
std::string line_safe(std::string_view text, bool keep_tabs);

// Text for one line of a terminal or a log, where a control character is an
// instruction (an escape sequence can recolour the screen or retitle the
// terminal's window) and a stray byte can start one. Every C0 control (tab
// and line breaks too) shows as its control picture (U+2400..U+241F, the
// window's own pictures for line breaks), DEL as U+2421; a C1 control
// (U+0080..U+009F) as "\u0080".."\u009F", and each byte of an invalid UTF-8
// sequence as "\xFF". Everything else is kept.
std::string terminal_safe(std::string_view text);

}  // namespace quellaro
