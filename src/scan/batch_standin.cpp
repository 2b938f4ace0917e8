#include "batch_standin.hpp"

namespace quellaro::standin {

void run_batch(const std::vector<std::string>& paths, unsigned /*jobs*/, process::StopSignal& stop,
               const BatchCallbacks& callbacks, const MeasureFn& measure) {
    MeasureOptions options;
    options.stop = &stop;
    for (size_t i = 0; i < paths.size() && !stop.stopped(); ++i) {
        if (callbacks.started) callbacks.started(i);
        if (callbacks.progress) {
            options.on_progress = [&callbacks, i](double fraction) {
                callbacks.progress(i, fraction);
            };
        }
        MeasurementResult result = measure(paths[i], options);
        if (callbacks.finished) callbacks.finished(i, std::move(result));
    }
}

}  // namespace quellaro::standin
