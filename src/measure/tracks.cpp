#include "measure/tracks.hpp"

#include <charconv>
#include <cstdint>
#include <random>

#include "base/text_join.hpp"
#include "measure/diagnostic_follower.hpp"

namespace quellaro {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::vector<std::string> listing_arguments(const std::string& name) {
    // "?": a file without audio is no error here. Copied, never decoded, for
    // no time: the header is all that is read.
    return {"-map", "0:a?", "-map_metadata", "-1", "-c", "copy", "-t", "0", "-f", "null", name};
}

std::vector<std::string> probe_arguments(const std::string& path_for_ffmpeg,
                                         const std::string& name) {
    std::vector<std::string> args = {"-i", path_for_ffmpeg};
    for (std::string& arg : listing_arguments(name)) args.push_back(std::move(arg));
    return args;
}

std::string listing_name() {
    // 128 bits: no file made before the run can hold them. The null muxer
    // opens nothing, so the name is never a file's.
    std::random_device random;
    std::string name = "quellaro-";
    static constexpr char HEX[] = "0123456789abcdef";
    for (int word = 0; word < 4; ++word) {
        std::uint32_t bits = random();
        for (int k = 0; k < 8; ++k, bits >>= 4) name += HEX[bits & 15];
    }
    return name;
}

std::optional<std::vector<AudioTrack>> read_listing(std::string_view text, int output,
                                                    const std::string& name) {
    DiagnosticFollower follower;
    follower.watch_listing(output, name);
    follower.feed(text);
    follower.finish();
    return follower.listing();
}

std::string meter_options(bool dual_mono) {
    return dual_mono ? "ebur128=peak=true:dualmono=true" : "ebur128=peak=true";
}

std::string meters_graph(size_t count, bool dual_mono) {
    const std::string meter = meter_options(dual_mono);
    std::string graph;
    for (size_t k = 0; k < count; ++k) {
        if (k > 0) graph += ';';
        const std::string n = std::to_string(k);
        graph += "[0:a:" + n + "]" + meter + "[m" + n + "]";
    }
    return graph;
}

std::string layout_label(std::string_view layout) {
    // "4 channels", "4 channels (FL+FR+LFE+BC)": ffmpeg's words for a layout
    // without a name.
    size_t pos = 0;
    while (pos < layout.size() && is_digit(layout[pos])) ++pos;
    if (pos > 0 && pos <= 4 && layout.substr(pos, 9) == " channels")
        return std::string(layout.substr(0, pos)) + "ch";
    if (layout.empty() || layout.size() > 24) return {};
    for (char c : layout) {
        const bool ok = (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '(' || c == ')' ||
                        c == '-' || c == '+';
        if (!ok) return {};
    }
    return std::string(layout);
}

std::string track_label(size_t number, size_t count, std::string_view layout,
                        std::string_view language) {
    const std::string shown = layout_label(layout);
    return join_text({std::to_string(number), "/", std::to_string(count), shown.empty() ? "" : " ",
                      shown, language.empty() ? "" : " ", language});
}

bool is_mono_layout(std::string_view layout) {
    return layout == "mono" || layout == "1 channels" || layout.substr(0, 12) == "1 channels (";
}

int layout_channels(std::string_view layout) {
    // ffmpeg's table of named layouts (libavutil/channel_layout.c).
    struct Named {
        std::string_view name;
        int channels;
    };
    static constexpr Named NAMED[] = {
        {"mono", 1},       {"stereo", 2},         {"2.1", 3},
        {"3.0", 3},        {"3.0(back)", 3},      {"4.0", 4},
        {"quad", 4},       {"quad(side)", 4},     {"3.1", 4},
        {"5.0", 5},        {"5.0(side)", 5},      {"4.1", 5},
        {"5.1", 6},        {"5.1(side)", 6},      {"6.0", 6},
        {"6.0(front)", 6}, {"3.1.2", 6},          {"hexagonal", 6},
        {"6.1", 7},        {"6.1(back)", 7},      {"6.1(front)", 7},
        {"7.0", 7},        {"7.0(front)", 7},     {"7.1", 8},
        {"7.1(wide)", 8},  {"7.1(wide-side)", 8}, {"5.1.2", 8},
        {"7.1(top)", 8},   {"octagonal", 8},      {"cube", 8},
        {"5.1.4", 10},     {"7.1.2", 10},         {"7.1.4", 12},
        {"7.2.3", 12},     {"9.1.4", 14},         {"hexadecagonal", 16},
        {"downmix", 2},    {"22.2", 24},
    };
    for (const Named& n : NAMED)
        if (n.name == layout) return n.channels;
    // "4 channels", "1 channels (FL)": the count ffmpeg gives unnamed ones.
    int count = 0;
    const auto [end, ec] = std::from_chars(layout.data(), layout.data() + layout.size(), count);
    const std::string_view rest = layout.substr(static_cast<size_t>(end - layout.data()));
    if (ec == std::errc() && count > 0 && rest.starts_with(" channels")) return count;
    return 0;
}

}  // namespace quellaro
