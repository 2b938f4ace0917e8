// Where the scanner's outputs may go: never over an input, and the CSV never
// over the results database or a file SQLite keeps beside it, whichever
// name, hard link or symbolic link leads there.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_identity.hpp"
#include "engine/output_check.hpp"
#include "test_support.hpp"

namespace quellaro {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(OutputCheck, RefusesAnOutputOverAnInputOrTheDatabaseByIdentityOrFinalName) {
    TempDir dir;
    const std::string input = dir.write("in.wav", "RIFF");
    const std::string db = dir.write("r.db", "");
    fs::create_hard_link(input, dir.file("hard.wav"));
    fs::create_symlink("r.db", dir.file("db-link.csv"));
    // A link to the log SQLite will keep beside the database, not there yet.
    fs::create_symlink("r.db-wal", dir.file("wal-link.csv"));
    const std::vector<InputFile> inputs = {{input, *file_identity(input)}};
    struct Case {
        const char* what;
        std::optional<std::string> csv;
        std::optional<std::string> database;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"apart", dir.file("out.csv"), db, std::nullopt},
        {"no database", dir.file("out.csv"), std::nullopt, std::nullopt},
        {"the database by a hard link to an input", dir.file("out.csv"), dir.file("hard.wav"),
         "the results database would overwrite an input file: " + input},
        {"the CSV on the database", db, db, "the CSV would overwrite the results database: " + db},
        {"the CSV on the database through a link", dir.file("db-link.csv"), db,
         "the CSV would overwrite the results database: " + dir.file("db-link.csv")},
        {"the CSV on the database's log by name", db + "-journal", db,
         "the CSV would overwrite a file the results database keeps beside it: " + db + "-journal"},
        {"the CSV on the database's log through a link", dir.file("wal-link.csv"), db,
         "the CSV would overwrite a file the results database keeps beside it: " +
             dir.file("wal-link.csv")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(output_refusal({c.csv, c.database}, inputs), c.refusal);
    }
}

// An archive's inputs are held against what the outputs are now, and the
// curves keep off every input and the CSV.
TEST(OutputCheck, TheOutputsAndWhatTheCurvesKeepOff) {
    TempDir dir;
    const std::string csv = dir.write("out.csv", "x");
    const std::string db = dir.write("r.db", "");
    const std::vector<FileIdentity> now = output_identities({csv, db});
    ASSERT_GE(now.size(), 2u);
    EXPECT_EQ(now[0], *file_identity(csv));
    EXPECT_EQ(now[1], *file_identity(db));
    EXPECT_EQ(output_identities({dir.file("new.csv"), std::nullopt}).size(), now.size() - 2);

    const std::string input = dir.write("in.wav", "RIFF");
    const std::vector<FileIdentity> kept =
        protected_from_curves({{input, *file_identity(input)}}, {*file_identity(csv)});
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept[0], *file_identity(input));
    EXPECT_EQ(kept[1], *file_identity(csv));
}

}  // namespace
}  // namespace quellaro
