#include "test_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace quellaro::testing {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    for (;;) {
        fs::path p = fs::temp_directory_path() /
                     ("quellaro-test-" + std::to_string(getpid()) + "-" +
                      std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
        if (fs::create_directory(p)) {
            path_ = p;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests take permissions away; give them back so everything can go.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
    return (path_ / name).string();
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + p);
    return p;
}

int read_pid(const std::string& pidfile) {
    const std::string text = read_bytes(pidfile);
    // The fake ends the line once the number is whole.
    if (text.empty() || text.back() != '\n') return 0;
    return std::atoi(text.c_str());
}

bool process_running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Through a string stream rather than istreambuf_iterator, which GCC 12
    // wrongly warns may dereference null.
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    return std::move(bytes).str();
}

pid_t spawn(const std::vector<std::string>& argv, const Streams& streams,
            const std::vector<std::string>& env) {
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    std::vector<std::string> env_words = env;
    std::vector<char*> envp;
    for (std::string& e : env_words) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!streams.folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, streams.folder.c_str());
    if (!streams.in.empty())
        posix_spawn_file_actions_addopen(&actions, 0, streams.in.c_str(), O_RDONLY, 0);
    if (streams.out_fd != -1)
        posix_spawn_file_actions_adddup2(&actions, streams.out_fd, 1);
    else if (!streams.out.empty())
        posix_spawn_file_actions_addopen(&actions, 1, streams.out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!streams.err.empty())
        posix_spawn_file_actions_addopen(&actions, 2, streams.err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                                env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramRun run_program(const std::vector<std::string>& argv, Streams streams) {
    TempDir files;
    if (streams.in.empty()) streams.in = "/dev/null";
    if (streams.out.empty() && streams.out_fd == -1) streams.out = files.file("out");
    if (streams.err.empty()) streams.err = files.file("err");
    const pid_t pid = spawn(argv, streams);
    if (pid < 0) return {};
    const int status = wait_for_exit(pid);
    return {status, streams.out_fd == -1 ? read_bytes(streams.out) : std::string(),
            read_bytes(streams.err)};
}

unsigned long wait_for_window(const std::string& name, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const ProgramRun search = run_program({"xdotool", "search", "--name", "^" + name + "$"});
        std::istringstream ids(search.status == 0 ? search.out : std::string());
        unsigned long id = 0;
        if (ids >> id) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

UnprivilegedWhileInScope::UnprivilegedWhileInScope() {
    if (geteuid() == 0 && seteuid(65534) == 0) dropped_ = true;
}

UnprivilegedWhileInScope::~UnprivilegedWhileInScope() {
    // Going on as the wrong user would corrupt every later test.
    if (dropped_ && seteuid(0) != 0) std::abort();
}

namespace {

// Runs the real ffmpeg to write a test file; throws when it fails.
void generate_with_ffmpeg(std::vector<std::string> args, const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("ffmpeg", argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ffmpeg could not generate " + path);
}

}  // namespace

void make_tone(const std::string& path, double seconds, double amplitude, double frequency,
               const std::vector<std::string>& tags) {
    std::ostringstream expr;
    expr.imbue(std::locale::classic());
    expr << amplitude << "*sin(2*PI*" << frequency << "*t)";
    std::ostringstream src;
    src.imbue(std::locale::classic());
    src << "aevalsrc=exprs=" << expr.str() << "|" << expr.str() << ":s=48000:d=" << seconds;
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v",      "error", "-y",       "-f",
                                     "lavfi",  "-i",       src.str(), "-c:a",  "pcm_s16le"};
    for (const std::string& tag : tags) args.insert(args.end(), {"-metadata", tag});
    args.push_back(path);
    generate_with_ffmpeg(args, path);
}

void make_video_without_audio(const std::string& path, double seconds,
                              const std::vector<std::string>& tags) {
    std::ostringstream src;
    src.imbue(std::locale::classic());
    src << "testsrc=s=64x48:r=10:d=" << seconds;
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v",  "error", "-y",    "-f", "lavfi",
                                     "-i",     src.str(),  "-an", "-c:v",  "mpeg4", "-f", "mp4"};
    for (const std::string& tag : tags) args.insert(args.end(), {"-metadata", tag});
    args.push_back(path);
    generate_with_ffmpeg(args, path);
}

void make_with_ffmpeg(const std::vector<std::string>& args, const std::string& path) {
    std::vector<std::string> all = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(path);
    generate_with_ffmpeg(all, path);
}

std::string fake_ffmpeg_binary() {
    return QUELLARO_FAKE_FFMPEG;
}

FakeFfmpegOnPath::FakeFfmpegOnPath() {
    fs::create_symlink(fake_ffmpeg_binary(), dir_.path() / "ffmpeg");
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    std::string path = dir_.path().string() + ":" + old_path_;
    setenv("PATH", path.c_str(), 1);
    setenv("QUELLARO_FAKE_ARGV_LOG", argv_log().c_str(), 1);
    setenv("QUELLARO_FAKE_PROBE_LOG", dir_.file("probe.log").c_str(), 1);
}

std::vector<std::vector<std::string>> FakeFfmpegOnPath::probe_runs() const {
    return read_argv_log(dir_.file("probe.log"));
}

FakeFfmpegOnPath::~FakeFfmpegOnPath() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("QUELLARO_FAKE_ARGV_LOG");
    unsetenv("QUELLARO_FAKE_PROBE_LOG");
}

std::string FakeFfmpegOnPath::argv_log() const {
    return dir_.file("argv.log");
}

std::vector<std::vector<std::string>> FakeFfmpegOnPath::runs() const {
    return read_argv_log(argv_log());
}

std::vector<std::vector<std::string>> read_argv_log(const std::string& log_path) {
    const std::string all = read_bytes(log_path);
    std::vector<std::vector<std::string>> runs;
    size_t pos = 0;
    auto number_until = [&](char end) {
        size_t stop = all.find(end, pos);
        size_t n = std::stoul(all.substr(pos, stop - pos));
        pos = stop + 1;
        return n;
    };
    while (pos < all.size()) {
        size_t argc = number_until('\n');
        std::vector<std::string> run;
        for (size_t i = 0; i < argc; ++i) {
            size_t len = number_until(':');
            run.push_back(all.substr(pos, len));
            pos += len + 1;
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

SmallDisk::SmallDisk(std::size_t bytes) {
    // Once per thread: a mount namespace of its own, whose mounts stay
    // private to it.
    static thread_local int unshared = -1;
    if (unshared < 0) {
        unshared = ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                       ? 0
                       : errno;
    }
    if (unshared != 0) {
        why_ = std::string("no mount namespace of its own: ") + std::strerror(unshared);
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // Unmounted first, so the folder itself can go with the TempDir.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

std::string fake_measured(const char* lufs, const char* tp) {
    return std::string(
               "meter 50\n---\n[Parsed_ebur128_0 @ 0x1] Summary:\n\n"
               "  Integrated loudness:\n    I:         ") +
           lufs +
           " LUFS\n    Threshold: -33.0 LUFS\n\n"
           "  Loudness range:\n    LRA:         3.0 LU\n    Threshold: -43.0 LUFS\n"
           "    LRA low:   -23.0 LUFS\n    LRA high:  -20.0 LUFS\n\n"
           "  True peak:\n    Peak:      " +
           tp + " dBFS\n";
}

}  // namespace quellaro::testing
