// Display width and name shortening on any text.
#include <cstdint>
#include <string>

#include "engine/text_rules.hpp"
#include "fuzz_support.hpp"

using namespace quellaro;
using quellaro::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the width, the rest is the name.
    const int max_width = data[0] % 48;
    const std::string_view name(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int width = get_display_width(name);
    check(width >= 0 && static_cast<size_t>(width) <= 2 * name.size(), "width out of range", name);
    const std::string shown = shorten_name(name, max_width);
    if (width <= max_width) {
        check(shown == name, "a name that fits was changed", name);
        return 0;
    }
    check(shown.size() >= 3 && shown.compare(shown.size() - 3, 3, "...") == 0, "no ellipsis", name);
    const std::string_view kept = std::string_view(shown).substr(0, shown.size() - 3);
    if (max_width >= 3)
        check(get_display_width(shown) <= max_width, "shortened name too wide", name);
    // Ill-formed bytes are shown as U+FFFD; a well-formed name is cut whole.
    if (quellaro::fuzz::valid_utf8(name)) {
        check(name.substr(0, kept.size()) == kept, "shortened name is not a prefix", name);
        check(quellaro::fuzz::valid_utf8(kept), "cut inside a character", name);
    }
    (void)line_safe(name, true);
    (void)line_safe(name, false);
    (void)base_name(name);
    return 0;
}
