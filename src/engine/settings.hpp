// The settings the window keeps between runs: the chosen delivery target,
// the custom target's values and whether a mono track is measured as two
// loudspeakers. One small UTF-8 text file of "key=value" lines in the
// platform's folder for settings, replaced whole on every change. Tk-free,
// so its rules are tested on every platform.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/targets.hpp"

namespace quellaro {

// The settings file: on Windows "Quellaro\settings.conf" in the roaming
// application data folder; elsewhere "quellaro/settings.conf" in
// $XDG_CONFIG_HOME, or in ~/.config when that is unset, empty or not an
// absolute path (as the XDG base directory rules say). Nothing where the
// platform names no such folder (no HOME, say): settings then last one run.
std::optional<std::string> settings_file_path();

// The rule for Unix with the environment given: `env` answers a variable's
// value, or nothing when it is unset.
std::optional<std::string> settings_file_path_from(
    const std::function<std::optional<std::string>(const char* name)>& env);

// The most bytes a settings file may hold (1 MiB). It is a few short lines;
// anything larger is not one (a log written under its name, a link to a
// device), and reading it whole would cost its size in memory.
inline constexpr std::size_t SETTINGS_FILE_MOST_BYTES = std::size_t{1} << 20;

struct Settings {
    // A built-in target's key, or CUSTOM_KEY for the user's own values.
    std::string target = default_target().key;
    Target custom = default_custom_target();
    bool dual_mono = false;
};

// The target the settings choose.
Target chosen_target(const Settings& settings);

// The settings as a file holds them. A missing file gives the defaults
// without a word. A damaged one (a line that is no "key=value", a target
// this version does not know, a custom value it refuses, a bad true/false,
// bytes that are no UTF-8) gives the defaults for what is damaged, and
// problem() says so in one line. A file that cannot be read (no right to,
// or no regular file: a folder, a named pipe, a device; or larger than
// SETTINGS_FILE_MOST_BYTES) gives the defaults and is never written: what it
// holds is not known, so nothing of it may be lost. A link is followed; a
// named pipe is never waited on.
//
// A change rewrites its own line and nothing else, over the file as it is
// on disk when the change is made (read again then, under the same rules),
// so that two windows open at once each keep the other's changes. Keys this
// version does not know (a newer version's), comments and lines it could
// not read are written back as they were, and so are a byte-order mark and
// the file's line breaks (CR LF or LF). The file is written whole or not at
// all (a temporary file beside it, then renamed over it), after its folder
// is made where missing.
class SettingsStore {
  public:
    // Reads the file at `path` (UTF-8); an empty path means no file: the
    // defaults, and changes that last this run only.
    explicit SettingsStore(std::string path);

    const std::string& path() const { return path_; }
    const Settings& values() const { return values_; }

    // What was wrong with the file and that defaults stand in, as one line
    // for standard error (without a line break); nothing when the file was
    // read whole or is missing.
    const std::optional<std::string>& problem() const { return problem_; }

    // Each changes one setting, in memory at once and then in the file.
    // Returns why the file was not written; the change holds for this run
    // all the same. A value equal to the file's writes nothing.
    // `key` must name a built-in target or CUSTOM_KEY.
    std::optional<std::string> set_target(std::string_view key);
    std::optional<std::string> set_custom(const Target& custom);
    std::optional<std::string> set_dual_mono(bool on);

  private:
    void read();
    void read_line(std::string_view line, size_t number);
    std::optional<std::string> set(std::string_view key, const std::string& value);

    std::string path_;
    Settings values_;
    std::optional<std::string> problem_;
    std::vector<std::string> damage_;
};

}  // namespace quellaro
