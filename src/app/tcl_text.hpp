// Text crossing between this program (UTF-8) and Tcl 8.6. Tcl keeps strings
// in its own form: UTF-8, except that NUL is written C0 80 and a character
// beyond U+FFFF is two 3-byte surrogate halves. Copying those bytes as UTF-8
// loses emoji and CJK extension characters, so every string that enters or
// leaves Tcl goes through these, once, in the Tk layer. Needs Tcl's encodings,
// which Tcl_FindExecutable sets up; Tk itself is not needed.
#pragma once

#include <tcl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

// Tcl's form of UTF-8 text.
std::string to_tcl_text(std::string_view utf8);
// UTF-8 of text in Tcl's form.
std::string from_tcl_text(std::string_view tcl);

// A new string object (reference count 0) holding utf8.
Tcl_Obj* new_string_obj(std::string_view utf8);
// The UTF-8 text of an object.
std::string obj_text(Tcl_Obj* obj);

// The elements of utf8 when it is a Tcl list in the form Tcl itself writes:
// splitting it and merging the elements back gives the same string. Anything
// else (not a list, or a list written another way) gives nothing.
std::optional<std::vector<std::string>> canonical_list_elements(std::string_view utf8);

}  // namespace tk
