// The CSV file is the same bytes on every platform: each build writes the
// same records and compares with one checked-in file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "engine/csv.hpp"
#include "engine/csv_output.hpp"

namespace {

namespace fs = std::filesystem;
using quellaro::path_from_utf8;
using quellaro::ResultRecord;

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Through a string stream rather than istreambuf_iterator, which GCC 12
    // wrongly warns may dereference null.
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    return std::move(bytes).str();
}

std::vector<ResultRecord> records() {
    return {
        {"tone.wav", "/music/tone.wav", -23.0, -23.0, 0.0, std::nullopt},
        {"a, b.wav", "C:\\Music\\a, b.wav", -14.04, -0.0, 7.25, std::nullopt},
        {"say \"hi\".mp3", "/x/say \"hi\".mp3", -23.0, std::nullopt, 5.0, std::nullopt},
        {"日本語 ファイル.flac", "/音楽/日本語 ファイル.flac", std::nullopt, std::nullopt,
         std::nullopt, "Too short"},
        {"broken.wav", "/x/broken.wav", std::nullopt, std::nullopt, std::nullopt,
         "line one\nline two\r\nend"},
        {" lead.wav", "\tpath.wav", -70.0, std::nullopt, 0.0, ""},
        {"big.wav", "/big.wav", -1e-9, 123456.789, -99.95, std::nullopt},
        {"gone.wav", "/gone.wav", std::nullopt, std::nullopt, std::nullopt, "ffmpeg not found"},
    };
}

TEST(CsvOnEveryPlatform, WritesTheCheckedInBytes) {
    const std::string golden = read_bytes("csv_golden.csv");
    ASSERT_FALSE(golden.empty()) << "csv_golden.csv must sit in the working directory";
    EXPECT_EQ(quellaro::csv_text(records()), golden);

    // Written through the file system too, to a name outside ASCII.
    const fs::path dir = fs::temp_directory_path() / path_from_utf8("quellaro csv 日本");
    fs::create_directories(dir);
    const std::u8string name = (dir / path_from_utf8("résumé 音.csv")).u8string();
    const std::string file(name.begin(), name.end());
    for (quellaro::WriteMode mode : {quellaro::WriteMode::never_wait, quellaro::WriteMode::wait}) {
        // A new name, then over a longer file already there, which is
        // replaced whole.
        for (int round = 0; round < 2; ++round) {
            const auto failure = quellaro::write_csv(file, records(), mode);
            EXPECT_FALSE(failure.has_value()) << failure.value_or("");
            EXPECT_EQ(read_bytes(path_from_utf8(file)), golden);
            if (round == 0)
                std::ofstream(path_from_utf8(file), std::ios::binary) << std::string(5000, 'x');
        }
        // The temporary file it went through is not left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
        fs::remove(path_from_utf8(file));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
