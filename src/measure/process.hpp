// A child process started from an argument vector (never a shell), with both
// output streams drained concurrently to their ends.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace quellaro::process {

struct Finished {
    int exit_status = 0;  // a child ended by a signal reports 128 + signal
    std::string out;      // standard output; empty unless keep_stdout
    std::string err;      // standard error, raw bytes
};

struct Failed {
    bool not_found = false;  // the executable does not exist
    std::string message;     // the platform's own words
};

using Outcome = std::variant<Finished, Failed>;

// argv[0] is a full path or a bare name searched on PATH. Standard input is
// inherited; nothing else leaks into the child.
Outcome run(const std::vector<std::string>& argv, bool keep_stdout = false);

// Stops every child started through run() and refuses new ones. Called once
// as the program ends, so no ffmpeg outlives the window.
void terminate_all_and_refuse_new();

// The directory that holds the running executable (no trailing separator).
std::string program_directory();

#ifdef _WIN32
// Joins argv into one command line by the rules CommandLineToArgvW and the C
// runtime parse, so the child sees the same arguments.
std::wstring join_windows_command_line(const std::vector<std::wstring>& argv);
#endif
// The same rules over UTF-8 text, for tests on any platform.
std::string join_windows_command_line_utf8(const std::vector<std::string>& argv);

}  // namespace quellaro::process
