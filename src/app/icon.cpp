// placeholder: filled in by its owner
#include "icon.hpp"

namespace quellaro {
bool set_window_icon(tk::Interp&, const std::string&, const std::string&) noexcept {
    return false;
}
std::string folder_pictograph_image(tk::Interp&) noexcept {
    return {};
}
}  // namespace quellaro
