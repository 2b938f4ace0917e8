// placeholder: filled in by its owner
#include "app.hpp"

namespace quellaro {
const std::array<std::string_view, 28> AudioAnalyzerApp::SUPPORTED_EXTENSIONS = {};
void AudioAnalyzerApp::select_files() {}
void AudioAnalyzerApp::process_files(const std::vector<std::string>&) {}
void AudioAnalyzerApp::process_queue() {}
void AudioAnalyzerApp::_on_processing_complete() {}
void AudioAnalyzerApp::cancel_processing() {}
}  // namespace quellaro
