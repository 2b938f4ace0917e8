// Child processes on POSIX systems: a vfork-like start on Linux (posix_spawnp
// elsewhere), two pipes drained with poll, waitpid. Each child leads its own
// process group, so that ending a run ends whatever it started too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include "measure/process.hpp"
#include "measure/process_internal.hpp"

extern char** environ;

namespace quellaro::process {

namespace {

bool would_block(int error) {
#if EAGAIN == EWOULDBLOCK
    return error == EAGAIN;
#else
    return error == EAGAIN || error == EWOULDBLOCK;
#endif
}

std::error_code errno_code(int error) {
    return {error, std::generic_category()};
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A close-on-exec pipe whose ends both lie above the three standard
// descriptors: should the program have been started with one of those
// closed, a pipe end there would be mistaken for the child's own stream.
std::error_code make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno_code(errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    for (Fd* end : {&read_end, &write_end}) {
        if (end->get() > 2) continue;
        const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return errno_code(errno);
        end->reset(moved);
    }
    return {};
}

// Waits for the child to end, ends what is left of its process group, takes
// it out of the registry, then reaps it. Peeking first (WNOWAIT) keeps the
// pid reserved until then, so neither the kill nor a concurrent terminate
// ever signals a recycled pid or group. The run id is the pid, which is also
// the child's process group.
int wait_for(pid_t pid, StopSignal* stop, bool* stopped = nullptr) {
    siginfo_t info;
    bool ended = false;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
            ended = true;
            break;
        }
        if (errno != EINTR) break;  // ECHILD: nothing left to wait for
    }
    // Whatever the tool started and left running (a wrapper script's
    // background process) ends with its run, rather than outliving the
    // program that measured through it.
    if (ended) ::kill(-pid, SIGKILL);
    detail::forget_run(pid);
    const bool was_stopped = stop && stop->detach(pid);
    if (stopped) *stopped = was_stopped;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Owns a started child until it has been reaped: leaving early (a read
// failure, an exception) stops the child and waits for it, so no zombie and
// no orphan stays behind.
class Child {
  public:
    Child(pid_t pid, StopSignal* stop) : pid_(pid), stop_(stop) {}
    ~Child() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            wait_for(pid_, stop_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The exit status; `stopped` tells whether the stop signal ended it.
    int wait(bool& stopped) {
        const int status = wait_for(pid_, stop_, &stopped);
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_;
    StopSignal* stop_;
};

class SpawnSetup {
  public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// How much lower than the program's own priority its children run: a batch
// keeps every processor busy, and the window and the desktop must still
// answer at once.
constexpr int CHILD_NICENESS = 10;

// The niceness a child runs at; -1 to leave it as it inherits it.
int child_niceness() {
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    if (own == -1 && errno != 0) return -1;
    const int lowest = NZERO - 1;
    if (own >= lowest) return -1;
    return std::min(own + CHILD_NICENESS, lowest);
}

// Where posix_spawn starts the child (it has no attribute for the
// priority), its group gets the priority just after the start, which reaches
// whatever the child starts from then on; what it started in between keeps
// the old one. Linux's own start sets it in the child before the program
// runs. A refusal leaves the child as it was.
[[maybe_unused]] void lower_priority(pid_t group) {
    const int niceness = child_niceness();
    if (niceness >= 0) ::setpriority(PRIO_PGRP, static_cast<id_t>(group), niceness);
}

#ifdef __linux__
// On Linux the child is made to die with the program, however the program
// dies (SIGKILL, a crash, the out-of-memory killer): PR_SET_PDEATHSIG, which
// only the child can ask for between its start and its exec, and which
// posix_spawn has no attribute for. So the child is started the way glibc's
// posix_spawn starts it, sharing the memory of the suspended calling thread
// until it executes the tool (clone with CLONE_VM | CLONE_VFORK), and does
// its few steps with raw system calls: no lock, no allocation, no signal
// handler of the program and no sanitizer's bookkeeping can run in it.
//
// The death signal follows the thread that started the child, not the whole
// program. That thread is always the one inside run(), which does not return
// before the child is reaped, so the signal never comes early.

// What the child needs, prepared by the parent as plain arrays; `error` is
// the child's answer when it could not execute the tool (the parent reads it
// once the child has executed or ended, which CLONE_VFORK waits for).
struct ChildSetup {
    const char* const* candidates;  // full paths to try, in order
    size_t candidate_count;
    char* const* argv;
    char* const* envp;
    int out_w;
    int err_w;
    pid_t parent;
    long open_files_limit;
    int niceness;  // -1: as inherited
    int error;
};

// Where a bare name is looked for, as execvp looks: each folder of PATH in
// order, an empty entry meaning the current directory.
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    const std::string_view folders = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t colon = folders.find(':', from);
        const std::string_view folder = folders.substr(from, colon - from);
        out.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
        if (colon == std::string_view::npos) break;
        from = colon + 1;
    }
    return out;
}

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

// ThreadSanitizer takes every clone for a fork and, as the child shares the
// parent's memory, marks the parent itself as a forked child, which then
// dies at its next thread. Its builds call the C library's clone past it.
CloneFn system_clone() {
#if defined(__SANITIZE_THREAD__)
    // Asked of the C library itself: the next object after the program is
    // the sanitizer's runtime, which holds the clone to pass.
    static const CloneFn real = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        return libc ? reinterpret_cast<CloneFn>(::dlsym(libc, "clone")) : nullptr;
    }();
    if (real) return real;
#endif
    return &::clone;
}

// Everything the child runs is here, uninstrumented and inline: a
// sanitizer's bookkeeping would otherwise run on the parent thread's state.
#if defined(__clang__)
#define QUELLARO_CHILD_CODE [[clang::no_sanitize("address", "thread", "undefined")]]
#else
#define QUELLARO_CHILD_CODE [[gnu::no_sanitize("address", "thread", "undefined")]]
#endif

QUELLARO_CHILD_CODE [[gnu::always_inline]] inline long sys(long number, long a = 0, long b = 0,
                                                           long c = 0, long d = 0) {
    return ::syscall(number, a, b, c, d);
}

// 0, or the errno of a failed step.
QUELLARO_CHILD_CODE [[gnu::always_inline]] inline int failed(long result) {
    return result < 0 ? errno : 0;
}

QUELLARO_CHILD_CODE int child_start(void* arg) {
    ChildSetup* setup = static_cast<ChildSetup*>(arg);
    // Default dispositions for every signal (SIG_DFL is 0, so a zeroed
    // action fits every architecture's layout), then no signal blocked.
    const unsigned long zeros[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const long zeros_at = reinterpret_cast<long>(zeros);
    for (int sig = 1; sig < _NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) sys(SYS_rt_sigaction, sig, zeros_at, 0, _NSIG / 8);
    }
    int error = failed(sys(SYS_setpgid, 0, 0));
    if (!error) error = failed(sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL));
    // The program may have died before the request: then nobody waits.
    if (!error && sys(SYS_getppid) != setup->parent) sys(SYS_exit_group, 127);
    if (!error) error = failed(sys(SYS_dup3, setup->out_w, STDOUT_FILENO, 0));
    if (!error) error = failed(sys(SYS_dup3, setup->err_w, STDERR_FILENO, 0));
    if (!error) {
        const long null = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
        error = failed(null);
        if (!error && null != STDIN_FILENO) {
            error = failed(sys(SYS_dup3, null, STDIN_FILENO, 0));
            sys(SYS_close, null);
        }
    }
    if (!error) {
        // Descriptors that other code opened without close-on-exec (a
        // library, another thread) stay out of the child as well.
        bool closed = false;
#ifdef SYS_close_range
        closed = sys(SYS_close_range, 3, static_cast<long>(~0U), 0) == 0;
#endif
        for (long fd = 3; !closed && fd < setup->open_files_limit; ++fd) sys(SYS_close, fd);
    }
    // Lowered before the program runs, never after: a tool that starts
    // processes of its own at once would otherwise start them at the old
    // priority. A refusal leaves the child as it was.
    if (!error && setup->niceness >= 0) sys(SYS_setpriority, PRIO_PROCESS, 0, setup->niceness);
    if (!error) error = failed(sys(SYS_rt_sigprocmask, SIG_SETMASK, zeros_at, 0, _NSIG / 8));
    if (!error) {
        // execvp's rules: a folder where the file is missing is passed over,
        // one where it may not be run is remembered, any other error stops.
        bool denied = false;
        error = ENOENT;
        for (size_t i = 0; i < setup->candidate_count; ++i) {
            sys(SYS_execve, reinterpret_cast<long>(setup->candidates[i]),
                reinterpret_cast<long>(setup->argv), reinterpret_cast<long>(setup->envp));
            const int e = errno;
            if (e == EACCES) {
                denied = true;
            } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV &&
                       e != ETIMEDOUT && e != ENAMETOOLONG && e != ELOOP) {
                error = e;
                break;
            }
        }
        if (error == ENOENT && denied) error = EACCES;
    }
    setup->error = error;
    sys(SYS_exit_group, 127);
    return 127;
}

// Starts the child with its output on the two pipes; returns 0 or an errno.
int spawn(const std::vector<std::string>& argv, int out_w, int err_w, pid_t& pid) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> candidates = program_candidates(argv[0]);
    std::vector<const char*> candidate_paths;
    candidate_paths.reserve(candidates.size());
    for (const std::string& c : candidates) candidate_paths.push_back(c.c_str());
    rlimit files{};
    const long limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<long>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                           : 1 << 16;
    ChildSetup setup{candidate_paths.data(),
                     candidate_paths.size(),
                     args.data(),
                     environ,
                     out_w,
                     err_w,
                     ::getpid(),
                     limit,
                     child_niceness(),
                     0};

    // The child's own stack; what it calls needs little.
    constexpr size_t STACK = 256 * 1024;
    void* stack = ::mmap(nullptr, STACK, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return errno;
    // No handler of the program may run in the child, which shares its
    // memory: every signal stays blocked until the child has set them all
    // to their defaults.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    const pid_t started = system_clone()(child_start, static_cast<char*>(stack) + STACK,
                                         CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, STACK);
    if (started < 0) return clone_error;
    if (setup.error != 0) {
        while (::waitpid(started, nullptr, 0) < 0 && errno == EINTR) {
        }
        return setup.error;
    }
    pid = started;
    return 0;
}
#else
// Starts the child with its output on the two pipes; returns 0 or an errno.
int spawn(const std::vector<std::string>& argv, int out_w, int err_w, pid_t& pid) {
    SpawnSetup setup;
    int rc = ::posix_spawn_file_actions_adddup2(&setup.actions, out_w, STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, err_w, STDERR_FILENO);
    // Nothing typed in the program's terminal reaches the tool (a "q" would
    // end ffmpeg early), and it has no terminal to touch through its input.
    if (rc == 0)
        rc = ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                                0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that other code opened without close-on-exec (a library,
    // another thread) stay out of the child as well.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
    // The child starts with no blocked signals and default dispositions,
    // whatever this program or its toolkit set for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attr, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr, &all);
    // A group of its own: job control signals meant for the program (a
    // background job touching the terminal gets SIGTTOU) never stop the tool,
    // nor does the tool's touching of the terminal stop the program; and one
    // kill of the group ends anything the tool started.
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attr, 0);
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(
            &setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (rc != 0) return rc;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc == 0) lower_priority(pid);
    return rc;
}
#endif

// Whether a failed start that the platform reported as "no such file" still
// found the file itself: a script whose interpreter is missing says ENOENT,
// and "not found" would then send the user looking for a file that is there.
bool names_existing_file(const std::string& program) {
    if (program.find('/') == std::string::npos) return false;
    struct stat st;
    return ::stat(program.c_str(), &st) == 0;
}

// Collects a stream whose length nobody knows in advance. A string that
// doubles as it grows holds up to twice the text and, while it moves, three
// times; pieces joined once at the end hold the text plus one piece while
// growing and twice the text only for the moment of the join.
// Given a callback, it holds nothing and hands each piece on as it comes.
class Collector {
  public:
    Collector() = default;
    explicit Collector(const std::function<void(std::string_view)>& forward)
        : forward_(forward ? &forward : nullptr) {}
    void append(const char* data, size_t size) {
        if (forward_) {
            (*forward_)(std::string_view(data, size));
            return;
        }
        while (size > 0) {
            if (pieces_.empty() || pieces_.back().size() == PIECE) {
                pieces_.emplace_back();
                if (pieces_.size() > 1) pieces_.back().reserve(PIECE);
            }
            std::string& last = pieces_.back();
            const size_t n = std::min(size, PIECE - last.size());
            last.append(data, n);
            data += n;
            size -= n;
        }
    }
    std::string take() {
        if (pieces_.empty()) return {};
        if (pieces_.size() == 1) return std::move(pieces_.front());
        size_t total = 0;
        for (const std::string& p : pieces_) total += p.size();
        std::string joined;
        joined.reserve(total);
        for (std::string& p : pieces_) {
            joined += p;
            std::string().swap(p);
        }
        pieces_.clear();
        return joined;
    }

  private:
    static constexpr size_t PIECE = 1 << 20;
    const std::function<void(std::string_view)>* forward_ = nullptr;
    std::vector<std::string> pieces_;
};

// A descriptor that becomes readable when the child ends, or -1 where the
// system has none.
int watch_exit(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    // Called directly: glibc's own declaration of it does not link from C++.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// ffmpeg writes its diagnostics in small pieces, about ten write calls a
// line and thousands a file. Waking for each piece costs the child and this
// process a context switch apiece, which made a run take a fifth more CPU
// time than with its output thrown away. So while the output trickles, the
// reader waits on the child's end for a short while and then empties both
// pipes at once; only when the output floods, or once the child has ended,
// does it wait on the pipes themselves. Without an exit watch it always waits
// on the pipes.
constexpr int QUIET_WAIT_MS = 20;
constexpr size_t FLOOD_BYTES = 64 * 1024;

// Whether the child has ended, leaving it unreaped.
bool has_ended(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;  // ECHILD: nothing left to wait for
    return info.si_pid != 0;
}

// Without an exit watch, how often the reader looks whether the child ended.
constexpr int EXIT_CHECK_MS = 50;

// Reads both pipes until each reaches its end, or until the grace after the
// child's end has run out; returns what failed, if anything.
std::error_code drain(pid_t pid, int out_r, int err_r, Collector* out, Collector& err) {
    using Clock = std::chrono::steady_clock;
    int fds[2] = {out_r, err_r};
    Collector* sinks[2] = {out, &err};
    for (int fd : fds) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno_code(errno);
#ifdef F_SETPIPE_SZ
        // Room for a burst while the reader waits; a refusal changes nothing.
        ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
    }
    Fd exit_watch(watch_exit(pid));
    bool eager = exit_watch.get() < 0;
    bool ended = false;
    Clock::time_point deadline{};
    char buffer[64 * 1024];
    int open_count = 2;
    for (;;) {
        size_t got = 0;
        for (int i = 0; i < 2; ++i) {
            while (fds[i] >= 0) {
                const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
                if (n > 0) {
                    got += static_cast<size_t>(n);
                    if (sinks[i]) sinks[i]->append(buffer, static_cast<size_t>(n));
                } else if (n == 0) {
                    fds[i] = -1;
                    --open_count;
                } else if (would_block(errno)) {
                    break;
                } else if (errno != EINTR) {
                    return errno_code(errno);
                }
            }
        }
        if (open_count == 0) return {};
        if (!ended && exit_watch.get() < 0 && has_ended(pid)) ended = true;
        if (ended && deadline == Clock::time_point{}) deadline = Clock::now() + detail::GRACE;
        int timeout = -1;
        if (ended) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return {};  // the rest belongs to someone else
            timeout = static_cast<int>(left.count());
        } else if (exit_watch.get() < 0) {
            timeout = EXIT_CHECK_MS;
        }
        if (eager || got >= FLOOD_BYTES) {
            // -1 is skipped; the exit watch wakes the reader when the child
            // ends while something else keeps the pipes open.
            pollfd wait[3] = {{fds[0], POLLIN, 0},
                              {fds[1], POLLIN, 0},
                              {ended ? -1 : exit_watch.get(), POLLIN, 0}};
            const int ready = ::poll(wait, 3, timeout);
            if (ready < 0 && errno != EINTR) return errno_code(errno);
            if (ready > 0 && wait[2].revents != 0) ended = true;
        } else {
            pollfd wait = {exit_watch.get(), POLLIN, 0};
            const int ready = ::poll(&wait, 1, QUIET_WAIT_MS);
            if (ready < 0 && errno != EINTR) return errno_code(errno);
            // Once the child has ended, what is left comes at once.
            if (ready > 0) eager = ended = true;
        }
    }
}

Outcome run_child(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty() || argv[0].empty()) return Failed{errno_code(ENOENT), true, {}};
    for (const std::string& a : argv) {
        // A C string cannot carry the NUL: the child would get another
        // argument than the one asked for.
        if (a.find('\0') != std::string::npos) return Failed{errno_code(EINVAL), false, argv[0]};
    }
    if (options.stop && options.stop->stopped()) return Stopped{};

    Fd out_r, out_w, err_r, err_w;
    if (std::error_code e = make_pipe(out_r, out_w)) return Failed{e, false, argv[0]};
    if (std::error_code e = make_pipe(err_r, err_w)) return Failed{e, false, argv[0]};

    pid_t pid = -1;
    {
        // Held across the start so that a terminate either sees this child
        // or keeps it from starting at all.
        detail::StartLock lock;
        if (lock.refusing()) return Failed{errno_code(ECANCELED), false, argv[0]};
        const int e = spawn(argv, out_w.get(), err_w.get(), pid);
        if (e != 0) {
            const bool not_found = e == ENOENT && !names_existing_file(argv[0]);
            return Failed{errno_code(e), not_found, argv[0]};
        }
        try {
            lock.add(pid);
        } catch (...) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            throw;
        }
    }
    // From here the guard kills the group and reaps the child on every way
    // out; a stop that came before the attach kills it at once.
    Child child(pid, options.stop);
    if (options.stop && !options.stop->attach(pid)) ::kill(-pid, SIGKILL);
    // Only the child may hold the write ends now, so each pipe ends when the
    // child (and anything it passed them on to) is done with it.
    out_w.reset();
    err_w.reset();

    Collector out, err(options.on_stderr);
    if (std::error_code e =
            drain(pid, out_r.get(), err_r.get(), options.keep_stdout ? &out : nullptr, err)) {
        // The child is stopped and reaped by its guard.
        return Failed{e, false, argv[0]};
    }
    out_r.reset();
    err_r.reset();
    bool stopped = false;
    Finished finished;
    finished.exit_status = child.wait(stopped);
    if (stopped) return Stopped{};
    finished.out = out.take();
    finished.err = err.take();
    return finished;
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, const RunOptions& options) {
    try {
        return run_child(argv, options);
    } catch (const std::bad_alloc&) {
        // The output could not be held. By now the guards have stopped and
        // reaped the child and the buffers are gone.
        return Failed{errno_code(ENOMEM), false, {}};
    }
}

std::string Failed::message() const {
    return error.message();
}

namespace detail {

void end_run(std::intptr_t run) {
    ::kill(-static_cast<pid_t>(run), SIGKILL);
}

}  // namespace detail

}  // namespace quellaro::process
