// UTF-8 text to the UTF-16 that Windows calls take, for the Windows tests.
#pragma once

#include <windows.h>

#include <string>

inline std::wstring widen(const std::string& s) {
    std::wstring w(
        static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0)),
        L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size()));
    return w;
}
