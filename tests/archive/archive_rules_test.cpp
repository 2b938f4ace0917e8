// The archive options and intake rules, called directly: shares, the list
// reader, and the order an archive's inputs are measured in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/archive_intake.hpp"
#include "engine/archive_options.hpp"
#include "engine/batch_rules.hpp"
#include "engine/command_line.hpp"

namespace quellaro {
namespace {

using Action = CommandLine::Action;

TEST(ArchiveOptions, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::string text_part;  // in the usage error
    };
    const std::vector<Case> cases = {
        {{"--shard", "1/4", "a"}, Action::Run, ""},
        {{"--shard=4/4", "a"}, Action::Run, ""},
        {{"--shard", "0/4", "a"}, Action::Usage, "not '0/4'"},
        {{"--shard", "5/4", "a"}, Action::Usage, "not '5/4'"},
        {{"--shard", "1/0", "a"}, Action::Usage, "not '1/0'"},
        {{"--shard", "1/", "a"}, Action::Usage, "not '1/'"},
        {{"--shard", "-1/4", "a"}, Action::Usage, "not '-1/4'"},
        {{"--shard", "1/4", "--shard-from-env", "a"}, Action::Usage, "exclude each other"},
        {{"--shard-from-env", "--shard", "1/4", "a"}, Action::Usage, "only once"},
        {{"--db", "x.db", "--db", "y.db", "a"}, Action::Usage, "'--db' may be given only once"},
        {{"--db=", "a"}, Action::Usage, "--db needs a file name"},
        {{"--db"}, Action::Usage, "'--db' needs a value"},
        {{"--recursive=yes", "a"}, Action::Usage, "takes no value"},
        {{"--files-from", "-"}, Action::Run, ""},
        {{"-0", "--files-from", "list"}, Action::Run, ""},
        {{"-0"}, Action::Usage, "no file or folder given"},
        {{"merge", "-o", "out.csv", "p1.db", "p2.csv"}, Action::Run, ""},
        {{"merge", "-o", "out.csv"}, Action::Usage, "merge needs its parts"},
        {{"merge", "--db", "x.db", "p1"}, Action::Usage, "merge takes only"},
        {{"merge", "--shard", "1/2", "p1"}, Action::Usage, "merge takes only"},
        {{"merge", "--jobs", "2", "p1"}, Action::Usage, "merge takes only"},
        {{"merge", "--verify-content", "p1"}, Action::Usage, "merge takes only"},
        {{"--verify-content=yes", "a"}, Action::Usage, "takes no value"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        const CommandLine line = parse_scan_command_line(c.args);
        EXPECT_EQ(line.action, c.action) << joined << line.text;
        if (c.action == Action::Usage) {
            EXPECT_NE(line.text.find(c.text_part), std::string::npos) << joined << line.text;
        }
    }
    const CommandLine full =
        parse_scan_command_line({"--db", "r.db", "--files-from", "-", "-0", "-r", "--retry-failed",
                                 "--verify-content", "--shard", "2/3"});
    EXPECT_EQ(full.archive.db, "r.db");
    EXPECT_EQ(full.archive.files_from, "-");
    EXPECT_TRUE(full.archive.null_separated);
    EXPECT_TRUE(full.archive.recursive);
    EXPECT_TRUE(full.archive.retry_failed);
    EXPECT_TRUE(full.archive.verify_content);
    EXPECT_EQ(full.archive.shard, (Shard{2, 3}));
    EXPECT_FALSE(full.archive.merge);
    const CommandLine merge = parse_scan_command_line({"merge", "--files-from", "l", "a", "b"});
    EXPECT_TRUE(merge.archive.merge);
    EXPECT_EQ(merge.paths, (std::vector<std::string>{"a", "b"}));
    // "merge" after an option is a path like any other.
    EXPECT_FALSE(parse_scan_command_line({"-j2", "merge"}).archive.merge);
}

// Slurm sets every one of the array's variables in each task: one missing is
// refused by name rather than guessed (a first id taken as 0 gives task 1 of
// an array 1-4 the second share).
TEST(ArchiveOptions, ShareFromASlurmArray) {
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<Shard> shard;
        std::string problem_part;
    };
    const auto array = [](std::string id, std::string first, std::string step, std::string count) {
        std::map<std::string, std::string> env{{"SLURM_ARRAY_TASK_ID", id},
                                               {"SLURM_ARRAY_TASK_MIN", first},
                                               {"SLURM_ARRAY_TASK_STEP", step},
                                               {"SLURM_ARRAY_TASK_COUNT", count}};
        return env;
    };
    const auto without = [](std::map<std::string, std::string> env, const char* name) {
        env.erase(name);
        return env;
    };
    const auto with = [](std::map<std::string, std::string> env, const char* name,
                         std::string value) {
        env[name] = std::move(value);
        return env;
    };
    const std::vector<Case> cases = {
        {array("0", "0", "1", "4"), Shard{1, 4}, ""},
        {array("3", "0", "1", "4"), Shard{4, 4}, ""},
        // An array 1-4: its first task is the first share.
        {array("1", "1", "1", "4"), Shard{1, 4}, ""},
        {with(array("4", "1", "1", "4"), "SLURM_ARRAY_TASK_MAX", "4"), Shard{4, 4}, ""},
        // 10-16:2 is 10, 12, 14, 16.
        {array("14", "10", "2", "4"), Shard{3, 4}, ""},
        // 1,5,7: no even steps.
        {array("7", "1", "1", "3"), std::nullopt, "does not fit"},
        {with(array("1", "1", "1", "3"), "SLURM_ARRAY_TASK_MAX", "7"), std::nullopt,
         "does not fit an array of 3 tasks from 1 to 7"},
        {without(array("1", "1", "1", "4"), "SLURM_ARRAY_TASK_MIN"), std::nullopt,
         "SLURM_ARRAY_TASK_MIN is not set"},
        {without(array("1", "1", "1", "4"), "SLURM_ARRAY_TASK_STEP"), std::nullopt,
         "SLURM_ARRAY_TASK_STEP is not set"},
        {with(array("1", "1", "1", "4"), "SLURM_ARRAY_TASK_MIN", ""), std::nullopt,
         "SLURM_ARRAY_TASK_MIN is not set"},
        {without(array("1", "1", "1", "4"), "SLURM_ARRAY_TASK_ID"), std::nullopt,
         "SLURM_ARRAY_TASK_ID is not set"},
        {without(array("1", "1", "1", "4"), "SLURM_ARRAY_TASK_COUNT"), std::nullopt,
         "SLURM_ARRAY_TASK_COUNT is not set"},
        {with(array("1", "1", "1", "4"), "SLURM_ARRAY_TASK_ID", "x"), std::nullopt,
         "SLURM_ARRAY_TASK_ID is no whole number"},
        {with(array("1", "1", "1", "4"), "SLURM_ARRAY_TASK_MAX", "y"), std::nullopt,
         "SLURM_ARRAY_TASK_MAX is no whole number"},
    };
    for (const Case& c : cases) {
        const ShardFromEnvironment got =
            shard_from_environment([&](const char* name) -> std::optional<std::string> {
                const auto at = c.env.find(name);
                if (at == c.env.end()) return std::nullopt;
                return at->second;
            });
        EXPECT_EQ(got.shard, c.shard) << got.problem;
        if (!c.shard) {
            EXPECT_NE(got.problem.find(c.problem_part), std::string::npos) << got.problem;
        }
    }
}

// Every path in exactly one share, whatever the count, and the share of a
// path fixed: another machine (or build) must compute the same.
TEST(ArchiveShares, PartitionIsCompleteAndStable) {
    std::vector<std::string> paths;
    for (int i = 0; i < 2000; ++i) paths.push_back("/archive/" + std::to_string(i) + "/take.wav");
    for (unsigned count : {1u, 2u, 3u, 7u}) {
        std::vector<size_t> sizes(count + 1, 0);
        for (const std::string& p : paths) {
            const unsigned share = share_of(p, count);
            ASSERT_GE(share, 1u);
            ASSERT_LE(share, count);
            ++sizes[share];
        }
        // Roughly even: no share holds less than half its part.
        for (unsigned k = 1; k <= count; ++k) EXPECT_GT(sizes[k], paths.size() / count / 2);
    }
    // FNV-1a of the bytes: pinned, so a change of the hash (which would move
    // files between shares of a running cluster job) fails here.
    EXPECT_EQ(share_of("", 1000), 38u);
    EXPECT_EQ(share_of("a.wav", 1000), 569u);
    EXPECT_EQ(share_of("/archive/0/take.wav", 7), 5u);
}

std::vector<std::string> read_list(const std::string& bytes, bool null_separated) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("quellaro-list-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << bytes;
    std::vector<std::string> names;
    const std::optional<std::string> failure = read_name_list(
        file.string(), null_separated, [&](std::string&& n) { names.push_back(std::move(n)); });
    std::filesystem::remove(file);
    EXPECT_FALSE(failure) << *failure;
    return names;
}

TEST(ArchiveLists, NamesOfALineListAndANulList) {
    using V = std::vector<std::string>;
    // Blank lines pass over; a CR before the line end goes (a list written on
    // Windows); the last name needs no end; blanks inside a name stay.
    EXPECT_EQ(read_list("a.wav\n\n b.wav \r\nc.wav\r\n\r\n\nd.wav", false),
              (V{"a.wav", " b.wav ", "c.wav", "d.wav"}));
    // With NUL ends, line breaks, CRs and bytes that are no UTF-8 are parts of
    // names.
    EXPECT_EQ(read_list(std::string("two\nlines.wav\0\0cr\r\0\xff\xfe.wav\0last", 30), true),
              (V{"two\nlines.wav", "cr\r", "\xff\xfe.wav", "last"}));
    EXPECT_EQ(read_list("", false), V{});
    // A name longer than the reader's buffer comes whole.
    const std::string longname(200000, 'x');
    EXPECT_EQ(read_list(longname + "\nb", false), (V{longname, "b"}));
    std::vector<std::string> none;
    EXPECT_TRUE(read_name_list("/nonexistent/list", false, [&](std::string&&) {}));
}

// The archive's intake orders and thins paths exactly as the batch does.
TEST(ArchiveIntake, SameOrderAsTheBatch) {
    const std::vector<std::string> paths = {
        "/n/b.wav",  "/m/B.WAV", "/n/a.mp3", "/n/b.wav",        "/x/readme.txt",
        "/n/Ä.flac", "/n/ä.wav", "/z/a.mp3", "/n/\xff\x41.wav", "/n/\xef\xbf\xbd.wav",
        "/n/z.ogg",  "/m/b.wav", "/n/noext", "/n/.wav",         "/q/A.MP3",
        "/n/a.mp3"};
    const BatchPlan expected = plan_batch(paths);
    ArchiveIntake intake(false, std::nullopt);
    for (const std::string& p : paths) intake.add(p);
    const ArchivePlan got = intake.finish();
    EXPECT_EQ(got.queue, expected.queue);
    EXPECT_EQ(got.unsupported, expected.unsupported);

    // The shares together are the whole, each in the whole's order.
    std::vector<std::string> joined;
    for (unsigned k = 1; k <= 3; ++k) {
        ArchiveIntake share(false, Shard{k, 3});
        for (const std::string& p : paths) share.add(p);
        for (std::string& p : share.finish().queue) joined.push_back(std::move(p));
    }
    std::multiset<std::string> a(joined.begin(), joined.end()),
        b(expected.queue.begin(), expected.queue.end());
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace quellaro

namespace quellaro {
namespace {

// Records leave in batch order whatever order files end in; a stopped file
// (no record) leaves a gap, a file that never ends none at all.
TEST(ArchiveRecordOrder, OutOfOrderEndings) {
    const auto record = [](const std::string& name) {
        return ResultRecord(name, "/" + name, -23.0, -1.0, 2.0, std::nullopt);
    };
    const auto names = [](const std::vector<ResultRecord>& records) {
        std::vector<std::string> out;
        for (const ResultRecord& r : records) out.push_back(r.filename);
        return out;
    };
    using V = std::vector<std::string>;
    RecordOrder order(6);
    std::vector<ResultRecord> into;
    order.ended(2, record("c"), into);
    order.ended(1, std::nullopt, into);
    EXPECT_EQ(names(into), V{});
    order.ended(0, record("a"), into);
    EXPECT_EQ(names(into), (V{"a", "c"}));
    order.ended(5, record("f"), into);
    order.ended(3, record("d"), into);
    EXPECT_EQ(names(into), (V{"a", "c", "d"}));
    order.ended(3, record("again"), into);  // once only
    order.flush(into);
    EXPECT_EQ(names(into), (V{"a", "c", "d", "f"}));
    order.ended(4, record("late"), into);
    EXPECT_EQ(names(into), (V{"a", "c", "d", "f"}));
}

}  // namespace
}  // namespace quellaro
