// placeholder: filled in by its owner
#include "app.hpp"

namespace quellaro {
bool DND_AVAILABLE = false;
bool load_dnd(tk::Interp&) {
    return false;
}
void AudioAnalyzerApp::setup_dnd() {}
void AudioAnalyzerApp::on_drop(const std::string&) {}
void AudioAnalyzerApp::restore_processing_status() {}
}  // namespace quellaro
