#include "app/win_drop.hpp"

// clang-format off
#include <windows.h>
#include <ole2.h>
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "base/paths.hpp"

namespace quellaro {

namespace {

FORMATETC file_list_format() {
    FORMATETC format{};
    format.cfFormat = CF_HDROP;
    format.ptd = nullptr;
    format.dwAspect = DVASPECT_CONTENT;
    format.lindex = -1;
    format.tymed = TYMED_HGLOBAL;
    return format;
}

bool carries_files(IDataObject* data) {
    if (data == nullptr) return false;
    FORMATETC format = file_list_format();
    return data->QueryGetData(&format) == S_OK;
}

// The files are only read, never moved: "copy" when the source allows it,
// so a source that would delete what was moved never hears "move".
DWORD answer(bool files, DWORD allowed) {
    return files && (allowed & DROPEFFECT_COPY) != 0 ? DROPEFFECT_COPY : DROPEFFECT_NONE;
}

std::runtime_error ole_error(const char* what, HRESULT hr) {
    char code[16];
    const auto end =
        std::to_chars(code, code + sizeof code, static_cast<unsigned long>(hr), 16).ptr;
    return std::runtime_error(std::string(what) + " failed (0x" + std::string(code, end) + ")");
}

}  // namespace

std::vector<std::string> dropped_file_names(HDROP__* drop) {
    std::vector<std::string> names;
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    names.reserve(count);
    for (UINT i = 0; i < count; ++i) {
        // Asked for its length first, so a name longer than MAX_PATH comes whole.
        const UINT length = DragQueryFileW(drop, i, nullptr, 0);
        if (length == 0) continue;
        std::wstring name(static_cast<size_t>(length) + 1, L'\0');
        const UINT copied = DragQueryFileW(drop, i, name.data(), length + 1);
        name.resize(copied);
        if (name.empty()) continue;
        try {
            names.push_back(utf8_from_path(std::filesystem::path(name)));
        } catch (const std::exception&) {
            // No UTF-8 form (a lone surrogate): nothing could open it.
        }
    }
    return names;
}

// COM objects end through Release, never through a delete of the interface,
// which COM's interfaces declare without a virtual destructor.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The COM object OLE holds. It outlives WinDropTarget while another process
// still has a reference, so the owner's callback is taken away on revoke.
class WinDropTarget::Target final : public IDropTarget {
  public:
    explicit Target(DroppedPathsFn on_drop)
        : on_drop_(std::move(on_drop)), thread_(GetCurrentThreadId()) {}

    void disconnect() { on_drop_ = nullptr; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropTarget)) {
            *object = static_cast<IDropTarget*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
        files_ = on_drop_ != nullptr && carries_files(data);
        if (effect != nullptr) *effect = answer(files_, *effect);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* effect) override {
        if (effect != nullptr) *effect = answer(files_ && on_drop_ != nullptr, *effect);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DragLeave() override {
        files_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
        files_ = false;
        const DWORD allowed = effect != nullptr ? *effect : DROPEFFECT_NONE;
        if (effect != nullptr) *effect = DROPEFFECT_NONE;
        // The callback belongs to the window's thread, the one OLE's
        // apartment delivers on; a call from anywhere else is not taken.
        if (on_drop_ == nullptr || GetCurrentThreadId() != thread_) return S_OK;
        if (answer(carries_files(data), allowed) == DROPEFFECT_NONE) return S_OK;

        FORMATETC format = file_list_format();
        STGMEDIUM medium{};
        if (data->GetData(&format, &medium) != S_OK) return S_OK;
        std::vector<std::string> paths;
        if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal != nullptr) {
            if (void* locked = GlobalLock(medium.hGlobal)) {
                try {
                    paths = dropped_file_names(static_cast<HDROP>(locked));
                } catch (...) {
                    paths.clear();
                }
                GlobalUnlock(medium.hGlobal);
            }
        }
        ReleaseStgMedium(&medium);
        if (effect != nullptr) *effect = DROPEFFECT_COPY;
        // Nothing may unwind into OLE's frames. A copy is called, so the
        // owner may let the target go from inside its own callback.
        try {
            const DroppedPathsFn on_drop = on_drop_;
            on_drop(std::move(paths));
        } catch (...) {
        }
        return S_OK;
    }

  private:
    // Only Release ends it, when OLE and the owner have both let go.
    ~Target() = default;

    DroppedPathsFn on_drop_;
    const DWORD thread_;
    bool files_ = false;
    std::atomic<ULONG> references_{1};
};

WinDropTarget::WinDropTarget(HWND__* window, DroppedPathsFn on_drop)
    : window_(window), target_(nullptr) {
    const HRESULT init = OleInitialize(nullptr);
    if (FAILED(init)) throw ole_error("OleInitialize", init);
    target_ = new Target(std::move(on_drop));
    const HRESULT registered = RegisterDragDrop(window_, target_);
    if (FAILED(registered)) {
        target_->Release();
        OleUninitialize();
        throw ole_error("RegisterDragDrop", registered);
    }
}

WinDropTarget::~WinDropTarget() {
    target_->disconnect();
    // Fails only when the window is gone already; nothing is left to undo.
    RevokeDragDrop(window_);
    target_->Release();
    OleUninitialize();
}

}  // namespace quellaro
