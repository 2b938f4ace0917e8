#include "stop_standin.hpp"

namespace quellaro {

MeasurementResult analyze_audio(const std::string& filepath, const MeasureOptions& options) {
    MeasurementResult result = analyze_audio(filepath);
    if (options.stop && options.stop->stopped()) {
        result = MeasurementResult::failure("Stopped");
        result.stopped = true;
    }
    return result;
}

}  // namespace quellaro
