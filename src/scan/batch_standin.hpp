// Stand-in for the shared batch runner, with its agreed signature, until the
// runner that the window's batch uses is available here. It measures one
// file after another. Replace the include and the alias in main.cpp by the
// shared runner's to switch over.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "measurement.hpp"

namespace quellaro::standin {

namespace process {
// Ends runs on request: here only a flag checked before each file starts.
class StopSignal {
  public:
    void stop() { stopped_ = true; }
    bool stopped() const { return stopped_; }

  private:
    std::atomic<bool> stopped_{false};
};
}  // namespace process

struct MeasureOptions {
    process::StopSignal* stop = nullptr;
    std::function<void(double fraction)> on_progress;
};

using MeasureFn = std::function<MeasurementResult(const std::string& path, const MeasureOptions&)>;

struct BatchCallbacks {
    std::function<void(size_t index)> started;
    std::function<void(size_t index, double fraction)> progress;
    std::function<void(size_t index, MeasurementResult result)> finished;
};

void run_batch(const std::vector<std::string>& paths, unsigned jobs, process::StopSignal& stop,
               const BatchCallbacks& callbacks, const MeasureFn& measure);

}  // namespace quellaro::standin
