// Drop payloads: the token rules on any text, and the list path on lists that
// Tcl itself writes, which must give every name back exactly.
#include <tcl.h>

#include <cstdint>

#include "app/tcl_text.hpp"
#include "engine/drop_parse.hpp"
#include "fuzz_support.hpp"

using namespace quellaro;
using quellaro::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    Tcl_FindExecutable((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Any text as a payload: no empty path, each one a piece of the payload.
    for (const std::string& token : parse_drop_data(input)) {
        check(!token.empty(), "empty token", input);
        check(input.find(token) != std::string_view::npos, "token not in payload", input);
    }
    const std::vector<std::string> paths = drop_paths(input, tk::canonical_list_elements);
    for (const std::string& path : paths) check(!path.empty(), "empty path", input);
    if (!tk::canonical_list_elements(input))
        check(paths == parse_drop_data(input), "non-list payload left the token rules", input);
    const auto nothing = [](const std::string&) { return false; };
    (void)mojibake_drop_paths(input, tk::canonical_list_elements, nothing);
    (void)parse_mojibake_drop_data(input, nothing);

    // The input as names, written as tkdnd writes them: each comes back.
    std::vector<std::string> names;
    for (std::string& name : quellaro::fuzz::pieces(input))
        if (quellaro::fuzz::valid_utf8(name) && !name.empty()) names.push_back(std::move(name));
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(list);
    for (const std::string& name : names)
        Tcl_ListObjAppendElement(nullptr, list, tk::new_string_obj(name));
    const std::string payload = tk::obj_text(list);
    Tcl_DecrRefCount(list);
    check(drop_paths(payload, tk::canonical_list_elements) == names, "names lost in a list", input);
    return 0;
}
