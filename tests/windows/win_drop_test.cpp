// The names of a shell file list as the drop target reads them, from lists
// laid out in memory as the shell lays them out (DROPFILES, then each name
// and a NUL, then one more NUL).
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/win_drop.hpp"

namespace quellaro {
namespace {

// An HGLOBAL file list holding names, released with the object.
class FileList {
  public:
    explicit FileList(const std::vector<std::wstring>& names) {
        // Every name ends in a NUL and the list in one more; an empty list is
        // two NULs.
        size_t chars = names.empty() ? 2 : 1;
        for (const std::wstring& n : names) chars += n.size() + 1;
        const size_t bytes = sizeof(DROPFILES) + chars * sizeof(wchar_t);
        memory_ = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
        auto* head = static_cast<DROPFILES*>(GlobalLock(memory_));
        head->pFiles = sizeof(DROPFILES);
        head->fWide = TRUE;
        auto* at = reinterpret_cast<wchar_t*>(head + 1);
        for (const std::wstring& n : names) {
            std::memcpy(at, n.c_str(), (n.size() + 1) * sizeof(wchar_t));
            at += n.size() + 1;
        }
        GlobalUnlock(memory_);
    }
    ~FileList() { GlobalFree(memory_); }
    FileList(const FileList&) = delete;
    FileList& operator=(const FileList&) = delete;

    std::vector<std::string> names() {
        void* locked = GlobalLock(memory_);
        std::vector<std::string> out = dropped_file_names(static_cast<HDROP>(locked));
        GlobalUnlock(memory_);
        return out;
    }

  private:
    HGLOBAL memory_;
};

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(WinDropNames, EachNameWholeAndInOrder) {
    struct Case {
        const char* what;
        std::vector<std::wstring> names;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"blanks, braces, quotes, brackets, percent codes, a share",
         {L"C:\\a b\\{x} y.wav", L"C:\\50%D off\\a'b' [c].flac",
          L"\\\\server\\share\\semi;colon, comma.mp3"},
         {"C:\\a b\\{x} y.wav", "C:\\50%D off\\a'b' [c].flac",
          "\\\\server\\share\\semi;colon, comma.mp3"}},
        {"accents, CJK, emoji (a surrogate pair), a folder",
         {L"Z:\\café crème.wav", L"Z:\\日本語 ファイル.wav", L"Z:\\🎵 song.mp3", L"Z:\\album dir"},
         {"Z:\\café crème.wav", "Z:\\日本語 ファイル.wav", "Z:\\🎵 song.mp3", "Z:\\album dir"}},
        // Past MAX_PATH (260): read at the length the list reports, not cut.
        {"longer than MAX_PATH",
         {L"C:\\" + std::wstring(150, L'd') + L"\\" + std::wstring(150, L'é') + L".wav",
          L"C:\\short.wav"},
         {"C:\\" + std::string(150, 'd') + "\\" + repeated("é", 150) + ".wav", "C:\\short.wav"}},
        // A lone surrogate has no UTF-8 form; its neighbours still come.
        {"a lone surrogate",
         {L"C:\\before.wav", std::wstring(L"C:\\bad") + wchar_t(0xD83C) + L".wav",
          L"C:\\after.wav"},
         {"C:\\before.wav", "C:\\after.wav"}},
    };
    for (const Case& c : cases) {
        FileList list(c.names);
        EXPECT_EQ(list.names(), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace quellaro
