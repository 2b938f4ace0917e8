// Text between UTF-8 and Tcl: every well-formed string comes back unchanged,
// through the conversion alone and through a Tcl object; any bytes are safe.
#include <tcl.h>

#include <cstdint>

#include "app/tcl_text.hpp"
#include "fuzz_support.hpp"

using quellaro::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    Tcl_FindExecutable((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string tcl = tk::to_tcl_text(input);
    (void)tk::from_tcl_text(input);
    // Tcl's form holds no NUL byte and no 4-byte sequence.
    check(tcl.find('\0') == std::string::npos, "NUL in Tcl's form", input);
    for (char c : tcl) check(static_cast<unsigned char>(c) < 0xF0, "4-byte sequence", input);
    if (!quellaro::fuzz::valid_utf8(input)) return 0;
    check(tk::from_tcl_text(tcl) == input, "round trip changed the text", input);
    Tcl_Obj* obj = tk::new_string_obj(input);
    Tcl_IncrRefCount(obj);
    // Tcl counts the characters it sees: one per character of the input,
    // two for each beyond U+FFFF.
    int expected = 0;
    for (char c : input) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80) expected += b >= 0xF0 ? 2 : 1;
    }
    check(Tcl_GetCharLength(obj) == expected, "Tcl sees other characters", input);
    check(tk::obj_text(obj) == input, "object round trip changed the text", input);
    Tcl_DecrRefCount(obj);
    return 0;
}
