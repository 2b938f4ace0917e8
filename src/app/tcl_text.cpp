#include "app/tcl_text.hpp"

#include <algorithm>
#include <memory>

namespace tk {

namespace {

// Plain ASCII is the same in both forms; most text (table rows, Tk words)
// is, and skipping the encoder keeps large table writes fast.
bool plain_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b != 0 && b < 0x80;
    });
}

Tcl_Encoding utf8_encoding() {
    // Held for the life of the program; Tcl's encodings are shared by threads.
    static const Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, "utf-8");
    return encoding;
}

struct DString {
    Tcl_DString ds;
    DString() { Tcl_DStringInit(&ds); }
    ~DString() { Tcl_DStringFree(&ds); }
    DString(const DString&) = delete;
    DString& operator=(const DString&) = delete;
    std::string str() const {
        return std::string(Tcl_DStringValue(&ds), static_cast<size_t>(Tcl_DStringLength(&ds)));
    }
};

}  // namespace

std::string to_tcl_text(std::string_view utf8) {
    if (plain_ascii(utf8)) return std::string(utf8);
    DString out;
    Tcl_ExternalToUtfDString(utf8_encoding(), utf8.data(), static_cast<int>(utf8.size()), &out.ds);
    return out.str();
}

std::string from_tcl_text(std::string_view tcl) {
    if (plain_ascii(tcl)) return std::string(tcl);
    DString out;
    Tcl_UtfToExternalDString(utf8_encoding(), tcl.data(), static_cast<int>(tcl.size()), &out.ds);
    return out.str();
}

Tcl_Obj* new_string_obj(std::string_view utf8) {
    if (plain_ascii(utf8)) return Tcl_NewStringObj(utf8.data(), static_cast<int>(utf8.size()));
    const std::string tcl = to_tcl_text(utf8);
    return Tcl_NewStringObj(tcl.data(), static_cast<int>(tcl.size()));
}

std::string obj_text(Tcl_Obj* obj) {
    if (!obj) return {};
    int len = 0;
    const char* s = Tcl_GetStringFromObj(obj, &len);
    return from_tcl_text(std::string_view(s, static_cast<size_t>(len)));
}

std::optional<std::vector<std::string>> canonical_list_elements(std::string_view utf8) {
    // Tcl's list syntax is all ASCII and UTF-8 never uses ASCII bytes inside
    // a longer character, so the split and the merge can work on UTF-8
    // itself. A NUL cannot be handed to the C-string API, and no path has one.
    if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text(utf8);
    int count = 0;
    const char** elements = nullptr;
    if (Tcl_SplitList(nullptr, text.c_str(), &count, &elements) != TCL_OK) return std::nullopt;
    const std::unique_ptr<const char*, void (*)(const char**)> held(
        elements, [](const char** p) { Tcl_Free(reinterpret_cast<char*>(p)); });
    const std::unique_ptr<char, void (*)(char*)> merged(Tcl_Merge(count, elements),
                                                        [](char* p) { Tcl_Free(p); });
    if (text != merged.get()) return std::nullopt;
    return std::vector<std::string>(elements, elements + count);
}

}  // namespace tk
