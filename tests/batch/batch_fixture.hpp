// A window with the application, a folder for the batch's files, and helpers
// to look at rows and cells.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "gui_fixture.hpp"
#include "test_support.hpp"

namespace quellaro::testing {

class BatchTest : public GuiTest {
  protected:
    // One file at a time unless a test asks for more, so the order of texts
    // does not hang on the machine's processor count.
    void SetUp() override {
        GuiTest::SetUp();
        app->batch().set_jobs(1);
    }

    // A file for the fake ffmpeg with its behaviour file beside it; an empty
    // behaviour gives the fake's plain summary.
    std::string fake_file(const std::string& name, const std::string& behaviour = "") {
        const std::string path = dir.write(name, "");
        if (!behaviour.empty()) dir.write(name + ".fake", behaviour);
        return path;
    }

    // A behaviour for the fake: write its pid to pidfile, wait, then print
    // a second's meter lines and the plain summary (-23.0 LUFS, -23.0 dBFS,
    // 0.0 LU).
    static std::string slow(const std::string& pidfile, int ms) {
        return "pidfile " + pidfile + "\nsleep " + std::to_string(ms) +
               "\nmeter 10\n---\n[Parsed_ebur128_0 @ 0x1] Summary:\n\n"
               "  Integrated loudness:\n    I:         -23.0 LUFS\n    Threshold: -33.0 LUFS\n\n"
               "  Loudness range:\n    LRA:         0.0 LU\n    Threshold: -43.0 LUFS\n"
               "    LRA low:   -23.0 LUFS\n    LRA high:  -23.0 LUFS\n\n"
               "  True peak:\n    Peak:      -23.0 dBFS\n";
    }

    // The index of the first character of a row's k-th cell (k from 1).
    std::string cell_index(int line, int k) const {
        const std::string l = std::to_string(line);
        std::string at = l + ".0";
        for (int i = 0; i < k; ++i) {
            at = interp->call({internals().result_text, "search", "-exact", "\t", at, l + ".end"});
            if (at.empty()) return "";
            at = interp->call({internals().result_text, "index", at + " + 1 chars"});
        }
        return at;
    }

    bool has_tags(const std::string& index, std::initializer_list<const char*> tags) const {
        for (const char* t : tags)
            if (!has_tag(index, t)) return false;
        return true;
    }

    // The line shown at the top of the results area.
    int top_line() const {
        return std::stoi(interp->call({internals().result_text, "index", "@0,0"}));
    }

    bool wait_for_file(const std::string& path, int timeout_ms = 60000) {
        return run_until([&] { return std::filesystem::exists(path); }, timeout_ms);
    }

    TempDir dir;
};

}  // namespace quellaro::testing
