// placeholder: filled in by its owner
#include "app.hpp"

namespace quellaro {
void AudioAnalyzerApp::export_csv() {}
}  // namespace quellaro
