// Text joined from pieces into one string, sized once.
//
// GCC 12 at -O3 takes `"literal" + text` for an overlapping copy and warns
// (-Wrestrict) where there is none; pieces appended to a string reserved for
// them all never meet that warning, and need no temporary strings between.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quellaro {

inline std::string join_text(std::initializer_list<std::string_view> pieces) {
    size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    std::string text;
    text.reserve(size);
    for (const std::string_view piece : pieces) text.append(piece);
    return text;
}

}  // namespace quellaro
