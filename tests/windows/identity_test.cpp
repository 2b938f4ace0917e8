// What the scanner writes is held against its inputs by file identity, on
// every platform: a hard link is the same file under another name, and on
// Windows the identity is the volume and file index rather than the inode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_identity.hpp"
#include "base/paths.hpp"
#include "engine/csv_output.hpp"
#include "scan/curves.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quellaro;

std::string utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    return std::move(bytes).str();
}

class Identity : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / path_from_utf8("quellaro identity 音");
        fs::remove_all(dir);
        fs::create_directories(dir / "curves");
        input = dir / "x.wav";
        std::ofstream(input, std::ios::binary) << "RIFF the user's audio";
        const std::optional<FileIdentity> id = file_identity(utf8(input));
        ASSERT_TRUE(id);
        inputs = {{utf8(input), *id}};
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir, input;
    std::vector<InputFile> inputs;
};

TEST_F(Identity, ACurveNeverLandsOnAHardLinkToAnInput) {
    const fs::path link = dir / "curves" / "x.wav.csv";
    fs::create_hard_link(input, link);
    auto history = std::make_shared<LoudnessHistory>();
    for (int i = 0; i < 50; ++i) history->add_frame(0.1 * (i + 1), -23.0, -23.0, -20.0);

    const std::vector<FileIdentity> protected_files = {inputs[0].identity};
    EXPECT_TRUE(write_curve_file(utf8(link), curve_csv_text(*history), protected_files));
    const std::vector<std::string> failures =
        write_curves(utf8(dir / "curves"), {{utf8(input), history}}, protected_files);
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(read_bytes(input), "RIFF the user's audio");
    // The curve went to the next name instead.
    EXPECT_EQ(read_bytes(dir / "curves" / "x.wav-2.csv"), curve_csv_text(*history));
}

TEST_F(Identity, TheCsvNeverReplacesAHardLinkToAnInput) {
    const fs::path link = dir / "out.csv";
    fs::create_hard_link(input, link);
    CsvOutput output(utf8(link), WriteMode::wait, inputs);
    EXPECT_TRUE(output.refused_input());
    EXPECT_TRUE(output.write({}));
    EXPECT_EQ(read_bytes(input), "RIFF the user's audio");
    EXPECT_EQ(read_bytes(link), "RIFF the user's audio");

    // Another name is written whole, and no temporary file stays beside it.
    const fs::path other = dir / "other.csv";
    CsvOutput fine(utf8(other), WriteMode::wait, inputs);
    ASSERT_FALSE(fine.failure()) << *fine.failure();
    EXPECT_FALSE(fine.write({}));
    size_t names = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++names;
    EXPECT_EQ(names, 4u);  // x.wav, out.csv, other.csv, curves
}

}  // namespace
