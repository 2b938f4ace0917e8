// The C runtime's rules for splitting a command line, written from its
// documentation: the reference the joined lines are checked against (here and
// by the fuzz target).
#pragma once

#include <string>
#include <vector>

namespace quellaro::testing {

// The C runtime's splitting of a command line (arguments after the first),
// as its documentation describes it.
inline std::vector<std::string> split_like_crt(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    const size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
            size_t backslashes = 0;
            while (i < n && line[i] == '\\') ++backslashes, ++i;
            if (i < n && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                if (i < n && !(!quoted && (line[i] == ' ' || line[i] == '\t'))) arg += line[i++];
            }
        }
        out.push_back(arg);
    }
    return out;
}

}  // namespace quellaro::testing
