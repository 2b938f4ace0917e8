// Joins an argument vector into one Windows command line. The child's C
// runtime (and CommandLineToArgvW) splits it back into the same arguments.
#pragma once

#include <string>
#include <vector>

namespace quellaro::process {

namespace win_argv_detail {

template <typename Char>
bool needs_quotes(const std::basic_string<Char>& arg) {
    if (arg.empty()) return true;
    for (Char c : arg)
        if (c == Char(' ') || c == Char('\t') || c == Char('\n') || c == Char('\v') ||
            c == Char('"'))
            return true;
    return false;
}

}  // namespace win_argv_detail

// Joins argv by the rules CommandLineToArgvW and the C runtime parse, so the
// child sees the same arguments. Over UTF-16 for CreateProcessW; over UTF-8
// too, since every character the rules look at is ASCII and UTF-8 never uses
// ASCII bytes inside a multi-byte sequence.
template <typename Char>
std::basic_string<Char> join_windows_command_line(
    const std::vector<std::basic_string<Char>>& argv) {
    std::basic_string<Char> line;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::basic_string<Char>& arg = argv[i];
        if (i > 0) line += Char(' ');
        if (!win_argv_detail::needs_quotes(arg)) {
            line += arg;
            continue;
        }
        line += Char('"');
        size_t backslashes = 0;
        for (Char c : arg) {
            if (c == Char('\\')) {
                ++backslashes;
                continue;
            }
            // Backslashes mean themselves unless a quote follows them: then
            // each one must be escaped, and the quote too.
            if (c == Char('"')) {
                line.append(backslashes * 2 + 1, Char('\\'));
            } else {
                line.append(backslashes, Char('\\'));
            }
            backslashes = 0;
            line += c;
        }
        // The closing quote follows the trailing run, so it doubles.
        line.append(backslashes * 2, Char('\\'));
        line += Char('"');
    }
    return line;
}

}  // namespace quellaro::process
