// Joins an argument vector into one Windows command line. The child's C
// runtime (and CommandLineToArgvW) splits it back into the same arguments.
#include <string>
#include <vector>

#include "process.hpp"

namespace quellaro::process {

namespace {

template <typename Char>
bool needs_quotes(const std::basic_string<Char>& arg) {
    if (arg.empty()) return true;
    for (Char c : arg)
        if (c == Char(' ') || c == Char('\t') || c == Char('\n') || c == Char('\v') ||
            c == Char('"'))
            return true;
    return false;
}

template <typename Char>
std::basic_string<Char> join(const std::vector<std::basic_string<Char>>& argv) {
    std::basic_string<Char> line;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::basic_string<Char>& arg = argv[i];
        if (i > 0) line += Char(' ');
        if (!needs_quotes(arg)) {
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

}  // namespace

#ifdef _WIN32
std::wstring join_windows_command_line(const std::vector<std::wstring>& argv) {
    return join(argv);
}
#endif

std::string join_windows_command_line_utf8(const std::vector<std::string>& argv) {
    // Every character the rules look at is ASCII, and UTF-8 never uses ASCII
    // bytes inside a multi-byte sequence, so bytes can be joined as they are.
    return join(argv);
}

}  // namespace quellaro::process
