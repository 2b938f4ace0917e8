// A Win32 drag source for the drop tests, dragging files the way Explorer
// does: the data object their folder's IShellFolder makes for them, which
// the shell renders as CF_HDROP (and its other formats) on request.
//
//   drag_source.exe X Y [--text] PATH...
//
// The paths must all be in one folder, as an Explorer selection is.
//
// Shows a small window with its top-left corner at X,Y and prints
// "ready X Y W H" (its screen rectangle). When the left button goes down on
// it, DoDragDrop runs with copy, move and link allowed, as Explorer allows;
// then it prints "dragged RESULT EFFECT HOVER" (RESULT "drop", "cancel" or
// the HRESULT in hex; EFFECT the effect the target chose on the drop, HOVER
// the one it last answered while the pointer moved over it, as numbers) and
// leaves. --text drags the paths as plain text instead, with no file list.
// Gives up after a minute without a drag.
// clang-format off
#include <windows.h>
#include <ole2.h>
#include <shlobj.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace {

// COM objects end through Release, never through a delete of the interface,
// which COM's interfaces declare without a virtual destructor.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class DropSource final : public IDropSource {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropSource)) {
            *object = static_cast<IDropSource*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }
    HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escape, DWORD keys) override {
        if (escape) return DRAGDROP_S_CANCEL;
        return (keys & MK_LBUTTON) != 0 ? S_OK : DRAGDROP_S_DROP;
    }
    HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD effect) override {
        feedback = effect;
        return DRAGDROP_S_USEDEFAULTCURSORS;
    }

    // What the target under the pointer last answered while the drag moved.
    DWORD feedback = DROPEFFECT_NONE;

  private:
    ULONG references_ = 1;
};

// Plain text and nothing else: what a drop target for files must refuse.
class TextData final : public IDataObject {
  public:
    explicit TextData(std::wstring text) : text_(std::move(text)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDataObject)) {
            *object = static_cast<IDataObject*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }

    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (QueryGetData(format) != S_OK) return DV_E_FORMATETC;
        const size_t bytes = (text_.size() + 1) * sizeof(wchar_t);
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
        if (memory == nullptr) return E_OUTOFMEMORY;
        std::memcpy(GlobalLock(memory), text_.c_str(), bytes);
        GlobalUnlock(memory);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = memory;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
        return format != nullptr && format->cfFormat == CF_UNICODETEXT &&
                       (format->tymed & TYMED_HGLOBAL) != 0
                   ? S_OK
                   : DV_E_FORMATETC;
    }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        out->ptd = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
        if (direction != DATADIR_GET) return E_NOTIMPL;
        FORMATETC format{CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        return SHCreateStdEnumFmtEtc(1, &format, out);
    }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }

  private:
    std::wstring text_;
    ULONG references_ = 1;
};

IDataObject* g_data = nullptr;

LRESULT CALLBACK source_window(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_LBUTTONDOWN: {
            DropSource source;
            DWORD effect = DROPEFFECT_NONE;
            const HRESULT hr = DoDragDrop(
                g_data, &source, DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK, &effect);
            if (hr == DRAGDROP_S_DROP)
                std::printf("dragged drop %lu %lu\n", effect, source.feedback);
            else if (hr == DRAGDROP_S_CANCEL)
                std::printf("dragged cancel %lu %lu\n", effect, source.feedback);
            else
                std::printf("dragged %08lx %lu %lu\n", static_cast<unsigned long>(hr), effect,
                            source.feedback);
            std::fflush(stdout);
            PostQuitMessage(0);
            return 0;
        }
        case WM_TIMER:
            std::printf("no drag came\n");
            std::fflush(stdout);
            PostQuitMessage(3);
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window, &paint);
            FillRect(dc, &paint.rcPaint, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
            EndPaint(window, &paint);
            return 0;
        }
        default:
            return DefWindowProcW(window, message, w, l);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: drag_source X Y [--text] PATH...\n");
        return 2;
    }
    const int x = _wtoi(argv[1]);
    const int y = _wtoi(argv[2]);
    int first = 3;
    const bool as_text = std::wcscmp(argv[first], L"--text") == 0;
    if (as_text) ++first;
    if (FAILED(OleInitialize(nullptr))) {
        std::fprintf(stderr, "OleInitialize failed\n");
        return 1;
    }

    std::vector<PIDLIST_ABSOLUTE> items;
    std::wstring text;
    for (int i = first; i < argc; ++i) {
        if (as_text) {
            text += argv[i];
            text += L"\r\n";
            continue;
        }
        PIDLIST_ABSOLUTE item = nullptr;
        const HRESULT hr = SHParseDisplayName(argv[i], nullptr, &item, 0, nullptr);
        if (FAILED(hr)) {
            std::fprintf(stderr, "SHParseDisplayName failed (%08lx) for argument %d\n",
                         static_cast<unsigned long>(hr), i);
            return 1;
        }
        items.push_back(item);
    }
    TextData text_data(text);
    IShellFolder* folder = nullptr;
    if (as_text) {
        g_data = &text_data;
    } else {
        // As Explorer makes one for its selection: the folder's own data
        // object for the items in it.
        PIDLIST_ABSOLUTE parent = ILClone(items.front());
        ILRemoveLastID(parent);
        std::vector<LPCITEMIDLIST> children;
        for (PIDLIST_ABSOLUTE item : items) {
            if (!ILIsParent(parent, item, TRUE)) {
                std::fprintf(stderr, "the paths must all be in one folder\n");
                return 2;
            }
            children.push_back(ILFindLastID(item));
        }
        ILFree(parent);
        HRESULT hr = SHBindToParent(items.front(), IID_IShellFolder,
                                    reinterpret_cast<void**>(&folder), nullptr);
        if (SUCCEEDED(hr))
            hr = folder->GetUIObjectOf(nullptr, static_cast<UINT>(children.size()), children.data(),
                                       IID_IDataObject, nullptr, reinterpret_cast<void**>(&g_data));
        if (FAILED(hr)) {
            std::fprintf(stderr, "no data object from the shell (%08lx)\n",
                         static_cast<unsigned long>(hr));
            return 1;
        }
    }

    WNDCLASSW window_class{};
    window_class.lpfnWndProc = source_window;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    window_class.lpszClassName = L"QuellaroTestDragSource";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(WS_EX_TOPMOST, window_class.lpszClassName, L"drag source",
                                  WS_POPUP | WS_VISIBLE, x, y, 120, 120, nullptr, nullptr,
                                  window_class.hInstance, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "CreateWindowEx failed\n");
        return 1;
    }
    UpdateWindow(window);
    SetTimer(window, 1, 60000, nullptr);
    RECT rect;
    GetWindowRect(window, &rect);
    std::printf("ready %ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left,
                rect.bottom - rect.top);
    std::fflush(stdout);

    MSG message;
    int status = 0;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    status = static_cast<int>(message.wParam);
    if (!as_text) {
        g_data->Release();
        folder->Release();
    }
    for (PIDLIST_ABSOLUTE item : items) CoTaskMemFree(item);
    DestroyWindow(window);
    OleUninitialize();
    return status;
}
