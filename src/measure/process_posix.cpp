// Child processes on POSIX systems: posix_spawnp, two pipes drained with
// poll, waitpid. Each child leads its own process group, so that ending a run
// ends whatever it started too.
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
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

// posix_spawn has no attribute for the priority, so the child's group gets
// it just after the start. glibc's posix_spawn returns once the child has
// executed the program, which by then has started no thread nor process of
// its own: whatever it starts later inherits the priority. On Linux, where
// the priority belongs to each thread, setting it for the group reaches every
// thread of every process in it. A refusal leaves the child as it was.
void lower_priority(pid_t group) {
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    if (own == -1 && errno != 0) return;
    const int lowest = NZERO - 1;
    if (own >= lowest) return;
    ::setpriority(PRIO_PGRP, static_cast<id_t>(group), std::min(own + CHILD_NICENESS, lowest));
}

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
