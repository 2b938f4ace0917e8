// placeholder: filled in by its owner
#include "measurement.hpp"

namespace quellaro {
SummaryValues parse_summary(std::string_view) {
    return {};
}
std::string get_ffmpeg_path() {
    return "ffmpeg";
}
MeasurementResult analyze_audio(const std::string&) {
    return MeasurementResult::failure("not built yet");
}
}  // namespace quellaro
