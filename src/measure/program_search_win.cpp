#include "measure/program_search_win.hpp"

#include <windows.h>

namespace quellaro::process {

namespace {

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// "C:\dir" or "\\server\share": the only forms that do not depend on the
// current directory or drive.
bool is_fully_qualified(const std::wstring& dir) {
    if (dir.size() >= 3 && dir[1] == L':' && is_separator(dir[2])) return true;
    return dir.size() >= 2 && is_separator(dir[0]) && is_separator(dir[1]);
}

bool has_extension(const std::wstring& name) {
    const size_t dot = name.find_last_of(L'.');
    return dot != std::wstring::npos && name.find_first_of(L"\\/", dot) == std::wstring::npos;
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::optional<std::wstring> find_program_on_path(const std::wstring& name,
                                                 const std::wstring& path_list) {
    if (name.empty()) return std::nullopt;
    const std::wstring file = has_extension(name) ? name : name + L".exe";
    size_t start = 0;
    while (start <= path_list.size()) {
        size_t end = path_list.find(L';', start);
        if (end == std::wstring::npos) end = path_list.size();
        std::wstring dir = path_list.substr(start, end - start);
        start = end + 1;
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
            dir = dir.substr(1, dir.size() - 2);
        if (!is_fully_qualified(dir)) continue;
        if (!is_separator(dir.back())) dir += L'\\';
        const std::wstring candidate = dir + file;
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::wstring> find_program_on_path(const std::wstring& name) {
    std::wstring path_list;
    for (DWORD size = 1024;;) {
        path_list.resize(size);
        const DWORD n = GetEnvironmentVariableW(L"PATH", path_list.data(), size);
        if (n == 0) return std::nullopt;  // no PATH: nothing to search
        if (n < size) {
            path_list.resize(n);
            break;
        }
        size = n;  // too small: n is the size needed, terminator included
    }
    return find_program_on_path(name, path_list);
}

}  // namespace quellaro::process
