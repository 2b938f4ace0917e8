// The Windows command line: any argument vector, joined, splits back the same
// under the C runtime's rules.
#include <cstdint>

#include "crt_split.hpp"
#include "fuzz_support.hpp"
#include "windows_command_line.hpp"

using quellaro::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> args = quellaro::fuzz::pieces(input);
    const std::string line = join_windows_command_line_utf8(args);
    check(line.find('\0') == std::string::npos, "NUL in the line", input);
    check(quellaro::testing::split_like_crt(line) == args, "arguments changed", input);
    return 0;
}
