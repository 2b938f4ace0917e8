// Measures a list of files with several measurements at once. Knows nothing
// of windows: the GUI batch and the command-line scanner both drive it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "measure/measurement.hpp"
#include "measure/process.hpp"

namespace quellaro {

using MeasureFn =
    std::function<MeasurementResult(const std::string& path, const MeasureOptions& options)>;

// Calls are serialized: never two at once, and each sees what the earlier
// ones did. They come from the measuring threads, so they must be quick.
struct BatchCallbacks {
    std::function<void(size_t index)> started;
    std::function<void(size_t index, double fraction)> progress;
    std::function<void(size_t index, MeasurementResult result)> finished;  // also for stopped ones
};

// Measures paths[0..n) with up to `jobs` at once (0 counts as 1; the caller
// has fitted it to the machine with fit_job_count), starting them in
// order; returns once every started measurement has ended. After
// stop.stop() no new file starts and running ones end. A callback that throws
// stops the batch like stop.stop() would, and the exception is rethrown here
// once every measurement has ended.
void run_batch(const std::vector<std::string>& paths, unsigned jobs, process::StopSignal& stop,
               const BatchCallbacks& callbacks, const MeasureFn& measure);

}  // namespace quellaro
