// Child processes on POSIX systems: posix_spawnp, two pipes drained with
// poll, waitpid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <vector>

#include "process.hpp"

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

// Children now running, so that the program's end can stop them. A pid is
// taken out only while its child is still unreaped (see wait_for), so a pid
// in here never names some other process that got the number later.
struct Registry {
    std::mutex mutex;
    std::set<pid_t> running;
    bool refusing = false;
};

Registry& registry() {
    // Never destroyed: a worker may still use it while the program exits.
    static Registry* r = new Registry;
    return *r;
}

std::string error_text(int error) {
    return std::strerror(error);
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
int make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    for (Fd* end : {&read_end, &write_end}) {
        if (end->get() > 2) continue;
        const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return errno;
        end->reset(moved);
    }
    return 0;
}

// Waits for the child to end, takes it out of the registry, then reaps it.
// Peeking first (WNOWAIT) keeps the pid reserved until it has left the
// registry, so a concurrent terminate never signals a recycled pid.
int wait_for(pid_t pid) {
    siginfo_t info;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno != EINTR) break;  // ECHILD: nothing left to wait for
    }
    {
        std::lock_guard lock(registry().mutex);
        registry().running.erase(pid);
    }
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
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_for(pid_);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int wait() {
        const int status = wait_for(pid_);
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_;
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

// Starts the child with its output on the two pipes; returns 0 or an errno.
int spawn(const std::vector<std::string>& argv, int out_w, int err_w, pid_t& pid) {
    SpawnSetup setup;
    int rc = ::posix_spawn_file_actions_adddup2(&setup.actions, out_w, STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, err_w, STDERR_FILENO);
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
    if (rc == 0)
        rc =
            ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return rc;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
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

// Reads both pipes until each reaches its end; returns 0 or an errno.
int drain(pid_t pid, int out_r, int err_r, Collector* out, Collector& err) {
    int fds[2] = {out_r, err_r};
    Collector* sinks[2] = {out, &err};
    for (int fd : fds) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
#ifdef F_SETPIPE_SZ
        // Room for a burst while the reader waits; a refusal changes nothing.
        ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
    }
    Fd exit_watch(watch_exit(pid));
    bool eager = exit_watch.get() < 0;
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
                    return errno;
                }
            }
        }
        if (open_count == 0) return 0;
        if (eager || got >= FLOOD_BYTES) {
            pollfd wait[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};  // -1 is skipped
            if (::poll(wait, 2, -1) < 0 && errno != EINTR) return errno;
        } else {
            pollfd wait = {exit_watch.get(), POLLIN, 0};
            const int ready = ::poll(&wait, 1, QUIET_WAIT_MS);
            if (ready < 0 && errno != EINTR) return errno;
            // Once the child has ended, what is left comes at once.
            if (ready > 0) eager = true;
        }
    }
}

Outcome run_child(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty() || argv[0].empty()) return Failed{true, error_text(ENOENT)};
    for (const std::string& a : argv) {
        // A C string cannot carry the NUL: the child would get another
        // argument than the one asked for.
        if (a.find('\0') != std::string::npos) return Failed{false, error_text(EINVAL)};
    }

    Fd out_r, out_w, err_r, err_w;
    if (int e = make_pipe(out_r, out_w)) return Failed{false, error_text(e)};
    if (int e = make_pipe(err_r, err_w)) return Failed{false, error_text(e)};

    pid_t pid = -1;
    {
        // Held across the start so that a terminate either sees this child
        // or keeps it from starting at all.
        std::lock_guard lock(registry().mutex);
        if (registry().refusing) return Failed{false, error_text(ECANCELED)};
        const int e = spawn(argv, out_w.get(), err_w.get(), pid);
        if (e != 0) {
            const bool not_found = e == ENOENT && !names_existing_file(argv[0]);
            return Failed{not_found, error_text(e)};
        }
        try {
            registry().running.insert(pid);
        } catch (...) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            throw;
        }
    }
    Child child(pid);
    // Only the child may hold the write ends now, so each pipe ends when the
    // child (and anything it passed them on to) is done with it.
    out_w.reset();
    err_w.reset();

    Collector out, err(options.on_stderr);
    if (int e = drain(pid, out_r.get(), err_r.get(), options.keep_stdout ? &out : nullptr, err)) {
        // The child is stopped and reaped by its guard.
        return Failed{false, error_text(e)};
    }
    out_r.reset();
    err_r.reset();
    Finished finished;
    finished.exit_status = child.wait();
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
        return Failed{false, error_text(ENOMEM)};
    }
}

void terminate_all_and_refuse_new() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.refusing = true;
    // The program is ending: there is nothing to gain from a polite signal
    // that ffmpeg might take seconds to act upon.
    for (pid_t pid : r.running) ::kill(pid, SIGKILL);
}

}  // namespace quellaro::process
