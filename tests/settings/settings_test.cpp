// The settings kept between runs: where they live, what a missing, damaged,
// unreadable or oversized file gives (a named pipe and a link to a device
// included), and that a change rewrites its own line only, over the file as
// another store left it, in the file's own line breaks. Tk-free, and run on
// Windows (under Wine) as on Linux.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/paths.hpp"
#include "engine/settings.hpp"
#include "engine/targets.hpp"

namespace quellaro {
namespace {

namespace fs = std::filesystem;

// A fresh folder of the test's own, removed with what it holds.
class Folder {
  public:
    Folder() {
        static std::atomic<int> counter{0};
        std::random_device random;
        for (;;) {
            path_ = fs::temp_directory_path() /
                    ("quellaro-settings-" + std::to_string(random() % 1000000) + "-" +
                     std::to_string(counter++));
            if (fs::create_directory(path_)) return;
        }
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    // The settings file's place, as the program names it: in a folder of
    // its own that is not made yet.
    std::string settings() const { return utf8_from_path(path_ / "quellaro" / "settings.conf"); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(path_from_utf8(path).parent_path());
    std::ofstream out(path_from_utf8(path), std::ios::binary);
    out << bytes;
}

// The names in a folder, so that a temporary file left behind shows.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(utf8_from_path(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
TEST(SettingsPlace, XdgConfigHomeThenTheHomeFoldersConfig) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME first",
         {{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}},
         "/x/conf/quellaro/settings.conf"},
        {"HOME/.config without it",
         {{"HOME", "/home/u"}},
         "/home/u/.config/quellaro/settings.conf"},
        {"an empty one is unset",
         {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
         "/home/u/.config/quellaro/settings.conf"},
        {"a relative one is ignored",
         {{"XDG_CONFIG_HOME", "conf"}, {"HOME", "/home/u"}},
         "/home/u/.config/quellaro/settings.conf"},
        {"no home, no place", {}, std::nullopt},
        {"an empty home is none", {{"HOME", ""}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto env = [&](const char* name) -> std::optional<std::string> {
            const auto found = c.env.find(name);
            if (found == c.env.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(settings_file_path_from(env), c.path) << c.what;
    }
}
#else
TEST(SettingsPlace, TheRoamingApplicationDataFolder) {
    // Wine, like Windows, sets APPDATA to the roaming folder.
    const char* appdata = std::getenv("APPDATA");
    ASSERT_NE(appdata, nullptr);
    const std::optional<std::string> path = settings_file_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::weakly_canonical(path_from_utf8(*path)).parent_path(),
              fs::weakly_canonical(fs::path(appdata) / "Quellaro"));
    EXPECT_EQ(path_from_utf8(*path).filename(), fs::path("settings.conf"));
}
#endif

TEST(SettingsStore, AMissingFileGivesTheDefaultsSilentlyAndStaysMissing) {
    Folder folder;
    SettingsStore store(folder.settings());
    EXPECT_FALSE(store.problem());
    EXPECT_EQ(store.values().target, default_target().key);
    EXPECT_FALSE(store.values().dual_mono);
    EXPECT_EQ(chosen_target(store.values()).key, default_target().key);
    EXPECT_FALSE(fs::exists(folder.path() / "quellaro"));
}

TEST(SettingsStore, EveryChangeSurvivesANewStoreInAFolderMadeForIt) {
    Folder folder;
    Target custom = default_custom_target();
    custom.integrated_centre = -16.0;
    custom.integrated_low = -17.0;
    custom.integrated_high = -15.0;
    custom.true_peak_max = -2.0;
    custom.lra_max = 8.0;
    {
        SettingsStore store(folder.settings());
        EXPECT_EQ(store.set_target("ebu-r128"), std::nullopt);
        EXPECT_EQ(store.set_custom(custom), std::nullopt);
        EXPECT_EQ(store.set_dual_mono(true), std::nullopt);
    }
    SettingsStore again(folder.settings());
    EXPECT_FALSE(again.problem()) << *again.problem();
    EXPECT_EQ(again.values().target, "ebu-r128");
    EXPECT_TRUE(again.values().dual_mono);
    const Target& read = again.values().custom;
    EXPECT_EQ(read.integrated_low, -17.0);
    EXPECT_EQ(read.integrated_high, -15.0);
    EXPECT_EQ(read.true_peak_max, -2.0);
    EXPECT_EQ(read.lra_max, std::optional<double>(8.0));
    EXPECT_FALSE(read.short_term_max);

    // The custom target chosen is its values.
    ASSERT_EQ(again.set_target(CUSTOM_KEY), std::nullopt);
    EXPECT_EQ(chosen_target(SettingsStore(folder.settings()).values()).true_peak_max, -2.0);
    // Written whole through a temporary file, which is gone.
    EXPECT_EQ(names_in(folder.path() / "quellaro"), std::vector<std::string>{"settings.conf"});
}

TEST(SettingsStore, ADamagedLineGivesItsDefaultAndOneLineSayingSo) {
    struct Case {
        const char* what;
        std::string file;
        std::string target;  // as read
        bool dual_mono;      // as read
        std::vector<std::string> said;
    };
    const std::string good = "target=podcast\ndual_mono=true\n";
    const Case cases[] = {
        {"a line without =",
         "target=podcast\njust words\ndual_mono=true\n",
         "podcast",
         true,
         {"line 2", "not key=value"}},
        {"an unknown target",
         "target=netflix\ndual_mono=true\n",
         "default",
         true,
         {"line 1", "unknown target 'netflix'"}},
        {"a bad true or false",
         "target=podcast\ndual_mono=yes please\n",
         "podcast",
         false,
         {"line 2", "dual_mono", "'yes please'"}},
        {"bytes that are no UTF-8",
         "target=podcast\ndual_mono=tr\xFF\xFEue\n",
         "podcast",
         false,
         {"line 2", "UTF-8"}},
        {"a custom value refused",
         "custom_target=integrated=-23,tolerance=1,true-peak=9\n" + good,
         "podcast",
         true,
         {"line 1", "custom_target", "true-peak"}},
        {"several at once, each named",
         "target=x\ndual_mono=2\nnonsense\n",
         "default",
         false,
         {"line 1", "line 2", "line 3"}},
        {"a byte-order mark and CR LF are no damage",
         "\xEF\xBB\xBFtarget=podcast\r\ndual_mono=true\r\n",
         "podcast",
         true,
         {}},
        {"comments, blanks and a newer version's keys are no damage",
         "# mine\n\n  target = podcast \nwindow_size=3x4\ndual_mono=true",
         "podcast",
         true,
         {}},
    };
    for (const Case& c : cases) {
        Folder folder;
        write_file(folder.settings(), c.file);
        SettingsStore store(folder.settings());
        EXPECT_EQ(store.values().target, c.target) << c.what;
        EXPECT_EQ(store.values().dual_mono, c.dual_mono) << c.what;
        if (c.said.empty()) {
            EXPECT_FALSE(store.problem()) << c.what << ": " << *store.problem();
            continue;
        }
        ASSERT_TRUE(store.problem()) << c.what;
        const std::string& line = *store.problem();
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.what << ": " << line;
        EXPECT_NE(line.find(folder.settings()), std::string::npos) << c.what << ": " << line;
        for (const std::string& words : c.said)
            EXPECT_NE(line.find(words), std::string::npos) << c.what << ": " << line;
        // Read, not repaired: the file is the user's until they change a
        // setting.
        EXPECT_EQ(read_file(folder.settings()), c.file) << c.what;
    }
}

TEST(SettingsStore, AChangeRewritesItsOwnLineAndKeepsEveryOther) {
    Folder folder;
    const std::string before =
        "# mine\n"
        "target=netflix\n"
        "window_size=3x4\n"
        "dual_mono=maybe\n"
        "custom_target=integrated=-20,tolerance=1\n"
        "\xFF stray\n";
    write_file(folder.settings(), before);
    SettingsStore store(folder.settings());
    ASSERT_TRUE(store.problem());
    ASSERT_EQ(store.set_target("ebu-r128-s1"), std::nullopt);
    // The damaged dual_mono line is not the user's change: it stays, for
    // them to mend, and so do the newer version's key and the stray line.
    EXPECT_EQ(read_file(folder.settings()),
              "# mine\n"
              "target=ebu-r128-s1\n"
              "window_size=3x4\n"
              "dual_mono=maybe\n"
              "custom_target=integrated=-20,tolerance=1\n"
              "\xFF stray\n");
    ASSERT_EQ(store.set_dual_mono(true), std::nullopt);
    EXPECT_EQ(read_file(folder.settings()),
              "# mine\n"
              "target=ebu-r128-s1\n"
              "window_size=3x4\n"
              "dual_mono=true\n"
              "custom_target=integrated=-20,tolerance=1\n"
              "\xFF stray\n");
}

TEST(SettingsStore, AKeyTwiceCountsItsLastAndAChangeLeavesOneLine) {
    Folder folder;
    write_file(folder.settings(), "target=podcast\ndual_mono=false\ntarget=streaming\n");
    SettingsStore store(folder.settings());
    EXPECT_EQ(store.values().target, "streaming");
    ASSERT_EQ(store.set_target("atsc-a85"), std::nullopt);
    EXPECT_EQ(read_file(folder.settings()), "target=atsc-a85\ndual_mono=false\n");
}

TEST(SettingsStore, TheSameValueAgainWritesNothing) {
    Folder folder;
    // Blanks around the key and value, as a hand may leave them: a rewrite
    // would take them away.
    const std::string file = "  target = podcast \r\ndual_mono= true\r\n";
    write_file(folder.settings(), file);
    SettingsStore store(folder.settings());
    ASSERT_EQ(store.set_target("podcast"), std::nullopt);
    ASSERT_EQ(store.set_dual_mono(true), std::nullopt);
    EXPECT_EQ(read_file(folder.settings()), file);
}

TEST(SettingsStore, AFileThatCannotBeReadIsNeverWritten) {
    Folder folder;
    // A folder where the file belongs: no reading it, on any system.
    fs::create_directories(path_from_utf8(folder.settings()));
    fs::create_directories(path_from_utf8(folder.settings()) / "inside");
    SettingsStore store(folder.settings());
    ASSERT_TRUE(store.problem());
    EXPECT_NE(store.problem()->find("cannot be read"), std::string::npos) << *store.problem();
    EXPECT_EQ(store.values().target, default_target().key);
    const std::optional<std::string> failure = store.set_target("podcast");
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("not saved"), std::string::npos) << *failure;
    // The change holds for the run all the same.
    EXPECT_EQ(store.values().target, "podcast");
    EXPECT_TRUE(fs::is_directory(path_from_utf8(folder.settings()) / "inside"));
}

TEST(SettingsStore, TwoStoresOnOneFileKeepEachOthersChanges) {
    // Two windows open at once, each with the file as it was at its start.
    Folder folder;
    write_file(folder.settings(), "target=podcast\n");
    SettingsStore a(folder.settings());
    SettingsStore b(folder.settings());
    ASSERT_EQ(a.set_target("ebu-r128"), std::nullopt);
    EXPECT_EQ(read_file(folder.settings()), "target=ebu-r128\n");
    ASSERT_EQ(b.set_dual_mono(true), std::nullopt);
    EXPECT_EQ(read_file(folder.settings()), "target=ebu-r128\ndual_mono=true\n");
    // A value the other store changed is written again when chosen again.
    ASSERT_EQ(b.set_target("podcast"), std::nullopt);
    EXPECT_EQ(read_file(folder.settings()), "target=podcast\ndual_mono=true\n");
    // The file removed meanwhile: made anew, with the one change.
    fs::remove(path_from_utf8(folder.settings()));
    ASSERT_EQ(a.set_dual_mono(false), std::nullopt);
    EXPECT_EQ(SettingsStore(folder.settings()).values().dual_mono, false);
    EXPECT_EQ(SettingsStore(folder.settings()).values().target, default_target().key);
}

TEST(SettingsStore, AChangeKeepsTheFilesByteOrderMarkAndLineBreaks) {
    struct Case {
        const char* what;
        std::string before;
        std::string after;  // once the target is podcast
    };
    const std::string mark = "\xEF\xBB\xBF";
    const Case cases[] = {
        {"a mark and CR LF, the line changed",
         mark + "# mine\r\ntarget=default\r\ndual_mono=true\r\n",
         mark + "# mine\r\ntarget=podcast\r\ndual_mono=true\r\n"},
        {"a mark and CR LF, a line added", mark + "# mine\r\ndual_mono=true\r\n",
         mark + "# mine\r\ndual_mono=true\r\ntarget=podcast\r\n"},
        {"CR LF without a last line break", "dual_mono=true\r\n# end",
         "dual_mono=true\r\n# end\r\ntarget=podcast\r\n"},
        {"LF without a last line break", "dual_mono=true", "dual_mono=true\ntarget=podcast\n"},
        {"a mark alone", mark,
         mark + "# Quellaro's settings: one key=value a line.\ntarget=podcast\n"},
        {"a key twice in CR LF", "target=x\r\ndual_mono=true\r\ntarget=y\r\n",
         "target=podcast\r\ndual_mono=true\r\n"},
    };
    for (const Case& c : cases) {
        Folder folder;
        write_file(folder.settings(), c.before);
        SettingsStore store(folder.settings());
        ASSERT_EQ(store.set_target("podcast"), std::nullopt) << c.what;
        EXPECT_EQ(read_file(folder.settings()), c.after) << c.what;
        EXPECT_EQ(SettingsStore(folder.settings()).values().target, "podcast") << c.what;
    }
}

// What a file that must not be read gives: the defaults, one line naming
// the file and why, and no writing over it.
void expect_refused(const std::string& path, const std::string& why) {
    SettingsStore store(path);
    EXPECT_EQ(store.values().target, default_target().key);
    EXPECT_FALSE(store.values().dual_mono);
    ASSERT_TRUE(store.problem()) << why;
    const std::string& line = *store.problem();
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find(path), std::string::npos) << line;
    EXPECT_NE(line.find("cannot be read"), std::string::npos) << line;
    EXPECT_NE(line.find(why), std::string::npos) << line;
    const std::optional<std::string> failure = store.set_target("podcast");
    ASSERT_TRUE(failure) << why;
    EXPECT_NE(failure->find("not saved"), std::string::npos) << *failure;
    EXPECT_NE(failure->find(why), std::string::npos) << *failure;
}

TEST(SettingsStore, AFileLargerThanTheMostIsNotReadNorWritten) {
    struct Case {
        const char* what;
        size_t size;
        bool read;
    };
    const Case cases[] = {
        {"the most", SETTINGS_FILE_MOST_BYTES, true},
        {"a byte more", SETTINGS_FILE_MOST_BYTES + 1, false},
        {"ten megabytes of junk lines", size_t{10} << 20, false},
    };
    for (const Case& c : cases) {
        Folder folder;
        // A setting, then comment lines up to the size.
        std::string text = "target=podcast\n";
        const std::string junk = "# junk junk junk junk junk junk junk junk junk junk\n";
        while (text.size() + junk.size() <= c.size) text += junk;
        text.append(c.size - text.size(), '#');
        ASSERT_EQ(text.size(), c.size);
        write_file(folder.settings(), text);
        if (c.read) {
            SettingsStore store(folder.settings());
            EXPECT_FALSE(store.problem()) << c.what << ": " << *store.problem();
            EXPECT_EQ(store.values().target, "podcast") << c.what;
        } else {
            expect_refused(folder.settings(), "larger than 1 MiB");
            EXPECT_EQ(fs::file_size(path_from_utf8(folder.settings())), c.size) << c.what;
        }
    }
}

#ifndef _WIN32
TEST(SettingsStore, ANamedPipeIsNeitherWaitedOnNorWritten) {
    Folder folder;
    fs::create_directories(path_from_utf8(folder.settings()).parent_path());
    ASSERT_EQ(mkfifo(folder.settings().c_str(), 0600), 0);
    // A writer that comes along: a reader that waits on the pipe meets it
    // and reads a setting, where the store must not wait at all. Whatever
    // it writes after the store has looked and gone goes nowhere.
    signal(SIGPIPE, SIG_IGN);
    std::thread writer([path = folder.settings()] {
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        const std::string text = "target=podcast\n";
        [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
        close(fd);
    });
    expect_refused(folder.settings(), "a named pipe, not a regular file");
    // Lets a writer still waiting go.
    const int release = open(folder.settings().c_str(), O_RDWR | O_NONBLOCK);
    writer.join();
    if (release >= 0) close(release);
    EXPECT_TRUE(fs::is_fifo(path_from_utf8(folder.settings())));
}

// Exits 0 when the store refuses the device within 1 GiB of address space.
[[noreturn]] void refused_within_a_gigabyte(const std::string& path) {
    const rlim_t bound = rlim_t{1} << 30;
    const rlimit limit{bound, bound};
    setrlimit(RLIMIT_AS, &limit);
    expect_refused(path, "a device, not a regular file");
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(SettingsStore, ALinkToADeviceIsNotReadNorWritten) {
    Folder folder;
    fs::create_directories(path_from_utf8(folder.settings()).parent_path());
    fs::create_symlink("/dev/zero", path_from_utf8(folder.settings()));
    // In a child of its own with a bound on memory: a reader without a
    // limit grows until it is out of memory, and must not take this
    // machine's with it.
    const std::string path = folder.settings();
    EXPECT_EXIT(refused_within_a_gigabyte(path), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(fs::is_symlink(path_from_utf8(folder.settings())));
    EXPECT_EQ(fs::read_symlink(path_from_utf8(folder.settings())), fs::path("/dev/zero"));
}
#endif

TEST(SettingsStore, NoPlaceForSettingsKeepsThemForTheRun) {
    SettingsStore store("");
    EXPECT_FALSE(store.problem());
    EXPECT_EQ(store.set_target("podcast"), std::nullopt);
    EXPECT_EQ(store.values().target, "podcast");
}

}  // namespace
}  // namespace quellaro
