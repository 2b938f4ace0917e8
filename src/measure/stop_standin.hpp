// Interim: the stop signal and the measure options as agreed for the process
// and measurement layers, until their own versions arrive. This signal only
// marks the request; a run it watches is reported as stopped when it ends.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "measurement.hpp"

namespace quellaro {
namespace process {

class StopSignal {
  public:
    void stop() { stopped_.store(true); }
    bool stopped() const { return stopped_.load(); }

  private:
    std::atomic<bool> stopped_{false};
};

}  // namespace process

struct MeasureOptions {
    process::StopSignal* stop = nullptr;
    std::function<void(double fraction)> on_progress;
};

MeasurementResult analyze_audio(const std::string& filepath, const MeasureOptions& options);

}  // namespace quellaro
