#include "base/resource_path.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <filesystem>

#include "base/paths.hpp"

namespace quellaro {

#ifdef _WIN32
std::string program_directory() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return ".";
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t cut = path.find_last_of(L"\\/");
    return utf8_from_path(std::filesystem::path(cut == std::wstring::npos ? std::wstring(L".")
                                                                          : path.substr(0, cut)));
}
#else
std::string program_directory() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}
#endif

std::string resource_path_in(std::string_view program_dir, std::string_view relative_path) {
    namespace fs = std::filesystem;
    // Beside the program in the build tree and in a Windows folder;
    // <prefix>/share/quellaro once installed under <prefix>/bin.
    const fs::path dir = path_from_utf8(program_dir);
    fs::path resources = dir / "resources";
    std::error_code ec;
    if (!fs::is_directory(resources, ec)) resources = dir.parent_path() / "share" / "quellaro";
    return utf8_from_path(resources / path_from_utf8(relative_path));
}

std::string resource_path(std::string_view relative_path) {
    return resource_path_in(program_directory(), relative_path);
}

}  // namespace quellaro
