// The window icon and the folder pictograph of the guide text.
#include "app/icon.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "base/paths.hpp"
#include "base/resource_path.hpp"

namespace quellaro {

namespace {

constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
// Far above any real icon; keeps a wrong file from being read whole.
constexpr std::uintmax_t MAX_ICON_BYTES = 16u << 20;
constexpr std::string_view FOLDER_IMAGE = "quellaro_folder_pictograph";

std::uint32_t little_endian(std::string_view bytes, size_t at, size_t count) {
    std::uint32_t v = 0;
    for (size_t i = 0; i < count; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

bool read_small_file(const std::string& path, std::string& out) {
    std::error_code ec;
    const std::filesystem::path p = path_from_utf8(path);
    const std::uintmax_t size = std::filesystem::file_size(p, ec);
    if (ec || size > MAX_ICON_BYTES) return false;
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    // The size just found bounds the read, so a file growing meanwhile
    // cannot take more than the cap.
    out.resize(static_cast<size_t>(size));
    in.read(out.data(), static_cast<std::streamsize>(size));
    out.resize(static_cast<size_t>(in.gcount()));
    return !in.bad();
}

tk::Obj byte_array(std::string_view bytes) {
    return tk::Obj(Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size())));
}

// The pictograph stands in a line of the guide's text, which grows with the
// screen; so does the picture, by whole pixels (zoomed up, then every n-th
// pixel taken).
void enlarge_to_scale(tk::Interp& tcl, const DisplayScale& scale) {
    const int side = std::stoi(tcl.call({"image", "width", FOLDER_IMAGE}));
    const int wanted = scale.px(side);
    if (side <= 0 || wanted == side) return;
    const int common = std::gcd(wanted, side);
    const std::string zoomed = tcl.call({"image", "create", "photo"});
    try {
        tcl.eval({zoomed, "copy", FOLDER_IMAGE, "-zoom", wanted / common});
        tcl.eval({FOLDER_IMAGE, "configure", "-width", 0, "-height", 0});
        tcl.eval({FOLDER_IMAGE, "blank"});
        tcl.eval({FOLDER_IMAGE, "copy", zoomed, "-subsample", side / common, "-shrink"});
    } catch (...) {
        tcl.try_eval({"image", "delete", zoomed});
        throw;
    }
    tcl.try_eval({"image", "delete", zoomed});
}

}  // namespace

std::vector<IconImage> ico_png_entries(std::string_view file) {
    std::vector<IconImage> out;
    constexpr size_t HEADER = 6, ENTRY = 16;
    if (file.size() < HEADER) return out;
    if (little_endian(file, 0, 2) != 0 || little_endian(file, 2, 2) != 1) return out;
    const size_t count = little_endian(file, 4, 2);
    if (file.size() < HEADER + count * ENTRY) return out;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = HEADER + i * ENTRY;
        const unsigned width = static_cast<unsigned char>(file[at]);
        const size_t length = little_endian(file, at + 8, 4);
        const size_t offset = little_endian(file, at + 12, 4);
        if (offset > file.size() || length > file.size() - offset) continue;
        const std::string_view data = file.substr(offset, length);
        if (!data.starts_with(PNG_SIGNATURE)) continue;
        out.push_back({width == 0 ? 256 : static_cast<int>(width), data});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const IconImage& a, const IconImage& b) { return a.side > b.side; });
    return out;
}

bool set_window_icon(tk::Interp& tcl, const std::string& window,
                     const std::string& ico_path) noexcept {
    try {
#ifdef _WIN32
        // The native window manager reads .ico files itself, every size.
        if (!is_regular_file_path(ico_path)) return false;
        return tcl.try_eval({"wm", "iconbitmap", window, ico_path});
#else
        // Tk's photo images cannot read .ico files, but they read the PNG
        // images inside one; every size goes to the window manager, which
        // picks the one it needs.
        std::string file;
        if (!read_small_file(ico_path, file)) return false;
        std::vector<tk::Obj> words{"wm", "iconphoto", window};
        std::vector<std::string> images;
        for (const IconImage& entry : ico_png_entries(file)) {
            try {
                images.push_back(tcl.call({"image", "create", "photo", "-format", "png", "-data",
                                           byte_array(entry.png)}));
                words.emplace_back(images.back());
            } catch (const tk::Error&) {
                // A damaged entry; the others may still do.
            }
        }
        bool set = false;
        if (!images.empty()) {
            try {
                tcl.eval(words);
                set = true;
            } catch (const tk::Error&) {
            }
        }
        // The window manager keeps its own copy of the pixels.
        for (const std::string& image : images) tcl.try_eval({"image", "delete", image});
        return set;
#endif
    } catch (...) {
        return false;
    }
}

std::string folder_pictograph_image(tk::Interp& tcl, const DisplayScale& scale) noexcept {
    try {
        if (tcl.try_eval({"image", "type", FOLDER_IMAGE})) return std::string(FOLDER_IMAGE);
        std::string file;
        if (read_small_file(resource_path("folder.png"), file) &&
            tcl.try_eval({"image", "create", "photo", FOLDER_IMAGE, "-format", "png", "-data",
                          byte_array(file)})) {
            enlarge_to_scale(tcl, scale);
            return std::string(FOLDER_IMAGE);
        }
        // Without the picture file, a plainer folder of the same colours:
        // the guide should never show the box Tk draws for the character.
        tcl.eval({"image", "create", "photo", FOLDER_IMAGE, "-width", 16, "-height", 16});
        struct Patch {
            const char* colour;
            int x0, y0, x1, y1;  // x1, y1 excluded
        };
        constexpr Patch patches[] = {
            {"#A86B00", 1, 2, 7, 5},   {"#A86B00", 0, 4, 16, 14}, {"#E8A317", 2, 3, 6, 5},
            {"#E8A317", 1, 5, 15, 13}, {"#A86B00", 1, 7, 15, 8},  {"#FFC94A", 1, 8, 15, 13},
        };
        for (const Patch& p : patches)
            tcl.eval({FOLDER_IMAGE, "put", p.colour, "-to", p.x0, p.y0, p.x1, p.y1});
        enlarge_to_scale(tcl, scale);
        return std::string(FOLDER_IMAGE);
    } catch (...) {
        tcl.try_eval({"image", "delete", FOLDER_IMAGE});
        return {};
    }
}

}  // namespace quellaro
