// Windows child processes: CreateProcessW on a joined UTF-16 command line,
// without a console window, output through two pipes read by two threads
// that hand what they read to the calling thread.
// Each child runs in a job object of its own, so that ending a run ends
// whatever it started too.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/system_message.hpp"
#include "measure/process.hpp"
#include "measure/process_internal.hpp"
#include "measure/program_search_win.hpp"
#include "measure/win_argv.hpp"

namespace quellaro::process {

namespace {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string system_message(DWORD code) {
    return windows_system_message(code);
}

// Some start failures read "%1 is not a valid Win32 application."; the
// program's name goes where the system leaves its placeholder.
std::string start_failure_message(DWORD code, const std::string& program) {
    std::string text = system_message(code);
    const size_t at = text.find("%1");
    if (at != std::string::npos) text.replace(at, 2, program);
    return text;
}

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* out() {
        reset();
        return &h_;
    }
    void reset() {
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = nullptr;
    }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

  private:
    HANDLE h_ = nullptr;
};

// A running child: its process, and the job that holds it and whatever it
// starts (none where the system refused one). A run is named by the address
// of this, which lives, with both handles open, until the run has left the
// registry and its stop signal.
struct Channel;
struct RunHandles {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    Channel* channel = nullptr;  // told when the run is ended from outside
    void end() const {
        if (job) TerminateJobObject(job, 1);
        TerminateProcess(process, 1);
    }
};

std::intptr_t run_id(const RunHandles* run) {
    return reinterpret_cast<std::intptr_t>(run);
}

// A job whose processes all end once its last handle closes: should this
// program end without a word, its children go with it.
HANDLE make_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Below normal, so a batch that keeps every processor busy leaves the window
// and the desktop first in line; never above the program's own class.
DWORD child_priority_class() {
    return GetPriorityClass(GetCurrentProcess()) == IDLE_PRIORITY_CLASS
               ? IDLE_PRIORITY_CLASS
               : BELOW_NORMAL_PRIORITY_CLASS;
}

// Whatever the run's threads and the system hand to the run: the pieces the
// pipe readers read, in the order they read them, and the events that end
// the wait (a reader at its end or failed, the child ended, the run ended
// from outside). The readers share it with the run, so that a run that stops
// waiting for them (a grandchild holds the pipes) can leave them behind: each
// ends when its pipe does.
struct Channel {
    enum Stream { STANDARD_OUTPUT, STANDARD_ERROR };
    struct Piece {
        Stream stream;
        std::string bytes;
    };
    // Pieces read but not yet taken, at the most: a reader that is ahead
    // waits, so a slow callback holds the child back through its pipe rather
    // than filling memory.
    static constexpr size_t BACKLOG = 1 << 20;

    std::mutex mutex;
    std::condition_variable wake;   // the run: something to take or to see
    std::condition_variable space;  // the readers: room in the backlog
    std::deque<Piece> pieces;
    size_t queued = 0;
    int open_readers = 2;
    std::error_code errors[2];  // per stream, what ended its reader early
    bool child_ended = false;
    bool ended_from_outside = false;  // the stop signal or the program's end
    bool abandoned = false;           // the run takes nothing more

    bool failed() const { return errors[STANDARD_OUTPUT] || errors[STANDARD_ERROR]; }
};

std::error_code system_error(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

std::error_code no_memory() {
    return system_error(ERROR_NOT_ENOUGH_MEMORY);
}

// Reads one pipe to its end on a thread of its own. Pieces of a stream that
// nobody keeps are read and let go at once, so the child never blocks on it.
void read_pipe(const std::shared_ptr<Channel>& channel, Channel::Stream stream, HANDLE pipe,
               bool keep) {
    const Handle owned(pipe);
    constexpr DWORD PIECE = 64 * 1024;
    std::error_code error;
    std::string buffer;
    try {
        for (;;) {
            buffer.resize(PIECE);
            DWORD got = 0;
            if (!ReadFile(pipe, buffer.data(), PIECE, &got, nullptr)) {
                const DWORD e = GetLastError();
                if (e != ERROR_BROKEN_PIPE) error = system_error(e);
                break;
            }
            if (got == 0) break;
            if (!keep) continue;
            buffer.resize(got);
            std::unique_lock lock(channel->mutex);
            channel->space.wait(
                lock, [&] { return channel->abandoned || channel->queued < Channel::BACKLOG; });
            if (channel->abandoned) continue;
            channel->queued += got;
            channel->pieces.push_back({stream, std::move(buffer)});
            buffer = std::string();
            channel->wake.notify_all();
        }
    } catch (const std::bad_alloc&) {
        error = no_memory();
    }
    std::lock_guard lock(channel->mutex);
    channel->errors[stream] = error;
    --channel->open_readers;
    channel->wake.notify_all();
}

// Starts a reader thread, which owns the pipe from then on; false (and the
// pipe closed) when no thread could be made.
bool start_reader(const std::shared_ptr<Channel>& channel, Channel::Stream stream, HANDLE pipe,
                  bool keep) {
    try {
        std::thread([channel, stream, pipe, keep] {
            read_pipe(channel, stream, pipe, keep);
        }).detach();
        return true;
    } catch (const std::exception&) {
        CloseHandle(pipe);
        return false;
    }
}

// Tells the channel when the child ends, from a thread of the system's pool;
// the wait is over (and the callback done) once this is gone.
class ExitWatch {
  public:
    ExitWatch(HANDLE process, Channel& channel) : channel_(channel) {
        if (!RegisterWaitForSingleObject(&wait_, process, &ExitWatch::ended, &channel_, INFINITE,
                                         WT_EXECUTEONLYONCE))
            wait_ = nullptr;
    }
    ~ExitWatch() {
        if (wait_) UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE);
    }
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;
    bool watching() const { return wait_ != nullptr; }

  private:
    static void CALLBACK ended(void* context, BOOLEAN) {
        auto* channel = static_cast<Channel*>(context);
        std::lock_guard lock(channel->mutex);
        channel->child_ended = true;
        channel->wake.notify_all();
    }
    Channel& channel_;
    HANDLE wait_ = nullptr;
};

// Without the system's watch on the child, how often the run looks whether
// it ended.
constexpr auto EXIT_CHECK = std::chrono::milliseconds(50);

// What the run took from its pipes, and why it stopped taking.
struct Drained {
    std::string out, err;
    std::error_code out_error, err_error;
    bool ended_from_outside = false;
};

// Hands the readers' pieces to their owners on this thread until both pipes
// are at their end, a reader failed, the run was ended from outside, or the
// grace after the child's end has run out. A callback that throws leaves at
// once, the exception with it.
Drained drain(Channel& channel, const ExitWatch& exit_watch, HANDLE process, bool keep_stdout,
              const std::function<void(std::string_view)>& on_stderr) {
    using Clock = std::chrono::steady_clock;
    Drained drained;
    std::optional<Clock::time_point> deadline;
    std::deque<Channel::Piece> taken;
    std::unique_lock lock(channel.mutex);
    for (;;) {
        if (channel.ended_from_outside) {
            drained.ended_from_outside = true;
            break;
        }
        // Without the system's watch, the run looks for itself now and then.
        if (!exit_watch.watching() && !channel.child_ended &&
            WaitForSingleObject(process, 0) == WAIT_OBJECT_0)
            channel.child_ended = true;
        if (channel.child_ended && !deadline) deadline = Clock::now() + detail::GRACE;
        const bool late = deadline && Clock::now() >= *deadline;
        if (!channel.pieces.empty()) {
            taken.swap(channel.pieces);
            channel.queued = 0;
            channel.space.notify_all();
            lock.unlock();
            for (Channel::Piece& piece : taken) {
                if (piece.stream == Channel::STANDARD_ERROR && on_stderr)
                    on_stderr(piece.bytes);
                else if (piece.stream == Channel::STANDARD_ERROR)
                    drained.err += piece.bytes;
                else if (keep_stdout)
                    drained.out += piece.bytes;
            }
            taken.clear();
            lock.lock();
            if (late) break;
            continue;
        }
        // The rest belongs to whatever still holds the pipes.
        if (channel.open_readers == 0 || channel.failed() || late) break;
        if (deadline)
            channel.wake.wait_until(lock, *deadline);
        else if (!exit_watch.watching())
            channel.wake.wait_for(lock, EXIT_CHECK);
        else
            channel.wake.wait(lock);
    }
    drained.out_error = channel.errors[Channel::STANDARD_OUTPUT];
    drained.err_error = channel.errors[Channel::STANDARD_ERROR];
    return drained;
}

// From here on the readers keep nothing, so none of them waits for room.
void abandon(Channel& channel) {
    std::lock_guard lock(channel.mutex);
    channel.abandoned = true;
    channel.pieces.clear();
    channel.space.notify_all();
}

// What a child is started with: the program, its command line, both pipes
// and the null device for its input, and the attribute list that limits
// what it inherits to its three ends. Lives until the child has started:
// the list points into `inherited`.
struct ChildSetup {
    std::wstring application;
    std::wstring command_line;
    Handle out_read, out_write, err_read, err_write, in;
    std::vector<HANDLE> inherited;
    std::vector<unsigned char> attribute_memory;
    LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;

    ChildSetup() = default;
    ChildSetup(const ChildSetup&) = delete;
    ChildSetup& operator=(const ChildSetup&) = delete;
    ~ChildSetup() {
        if (attributes) DeleteProcThreadAttributeList(attributes);
    }
};

// Fills `setup` for argv; a failure to report, or nothing.
std::optional<Failed> prepare_child(const std::vector<std::string>& argv, ChildSetup& setup) {
    std::vector<std::wstring> wide;
    for (const std::string& a : argv) wide.push_back(widen(a));
    setup.command_line = join_windows_command_line(wide);
    // A program named by a path is run as named; a bare name is looked up
    // on PATH alone and handed over as a full path, so the system's own
    // search (the current directory first) never chooses the program.
    setup.application = wide[0];
    if (setup.application.find_first_of(L"\\/:") == std::wstring::npos) {
        std::optional<std::wstring> found = find_program_on_path(setup.application);
        if (!found) return Failed{system_error(ERROR_FILE_NOT_FOUND), true, argv[0]};
        setup.application = std::move(*found);
    }
    auto failed = [&](DWORD code) { return Failed{system_error(code), false, argv[0]}; };

    // Only the child's pipe ends and its input are inheritable, and the
    // handle list below limits inheritance to exactly these three.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(setup.out_read.out(), setup.out_write.out(), &inherit, 0) ||
        !CreatePipe(setup.err_read.out(), setup.err_write.out(), &inherit, 0))
        return failed(GetLastError());
    SetHandleInformation(setup.out_read.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(setup.err_read.get(), HANDLE_FLAG_INHERIT, 0);
    // The tool reads the null device, never the program's own input: a
    // console's keys (a "q") must not end it early.
    *setup.in.out() = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr);
    if (setup.in.get() == INVALID_HANDLE_VALUE) return failed(GetLastError());

    setup.inherited = {setup.out_write.get(), setup.err_write.get(), setup.in.get()};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    setup.attribute_memory.resize(size);
    auto* attributes =
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(setup.attribute_memory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return failed(GetLastError());
    setup.attributes = attributes;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   setup.inherited.data(), setup.inherited.size() * sizeof(HANDLE),
                                   nullptr, nullptr))
        return failed(GetLastError());
    return std::nullopt;
}

// A started child's handles: the job that holds it (none where the system
// refused one), its process and its first thread, still suspended.
struct StartedChild {
    Handle job, process, thread;
};

// Starts the child suspended, puts it into its job and registers the run as
// `run_handles`, whose address names it from then on. A failure to report,
// or nothing.
std::optional<Failed> start_in_job(ChildSetup& setup, const std::string& program,
                                   StartedChild& child, RunHandles& run_handles, Channel* channel) {
    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    start.StartupInfo.wShowWindow = SW_HIDE;
    start.StartupInfo.hStdInput = setup.in.get();
    start.StartupInfo.hStdOutput = setup.out_write.get();
    start.StartupInfo.hStdError = setup.err_write.get();
    start.lpAttributeList = setup.attributes;

    // Without a job (an old system that keeps this program in a job of its
    // own) the child still runs; only what it starts is beyond reach.
    *child.job.out() = make_job();
    PROCESS_INFORMATION info{};
    // Held while the child starts, so a stop-all cannot slip between its
    // start and its registration.
    detail::StartLock lock;
    if (lock.refusing())
        return Failed{std::make_error_code(std::errc::operation_canceled), false, program};
    // Suspended until it is in its job, so nothing it starts escapes.
    auto create = [&] {
        return CreateProcessW(setup.application.c_str(), setup.command_line.data(), nullptr,
                              nullptr, TRUE,
                              CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                                  child_priority_class(),
                              nullptr, nullptr, &start.StartupInfo, &info);
    };
    // A child that dies while the system is still setting it up (under
    // Wine, a busy machine's address-space reservation failing) comes back
    // as an internal error, not as anything about the program or the file:
    // a second and third try is what a user would do by hand.
    bool created = create();
    for (int retry = 0; !created && GetLastError() == ERROR_INTERNAL_ERROR && retry < 2; ++retry)
        created = create();
    if (!created) {
        const DWORD error = GetLastError();
        return Failed{system_error(error),
                      error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND, program};
    }
    *child.process.out() = info.hProcess;
    *child.thread.out() = info.hThread;
    // Wine ignores the class given at creation; set again while the child
    // is still suspended, it holds there too.
    SetPriorityClass(info.hProcess, child_priority_class());
    if (child.job.get() && !AssignProcessToJobObject(child.job.get(), info.hProcess))
        child.job.reset();
    run_handles = {info.hProcess, child.job.get(), channel};
    try {
        lock.add(run_id(&run_handles));
    } catch (...) {
        run_handles.end();
        throw;
    }
    return std::nullopt;
}

// Takes the run out of both watch lists before its handles close, so
// neither ends a process that a recycled handle value might name.
struct Registration {
    const RunHandles* run;
    StopSignal* stop;
    bool stopped = false;  // the stop signal had ended the run

    Registration(const RunHandles* run_handles, StopSignal* signal)
        : run(run_handles), stop(signal) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void end() {
        if (!run) return;
        detail::forget_run(run_id(run));
        stopped = stop && stop->detach(run_id(run));
        run = nullptr;
    }
    ~Registration() { end(); }
};

// Reads the running child's output until it ends, and tells how it ended.
Outcome collect(const std::shared_ptr<Channel>& channel, ChildSetup& setup,
                const RunHandles& run_handles, StartedChild& child, Registration& registration,
                const RunOptions& options, const std::string& program) {
    // On every way out (a failed reader, a callback that throws) the readers
    // are let go and the child has ended before its handles close; on the
    // usual way it has ended by itself.
    struct LetGo {
        Channel& channel;
        const RunHandles& run;
        ~LetGo() {
            abandon(channel);
            if (WaitForSingleObject(run.process, 0) != WAIT_OBJECT_0) run.end();
            WaitForSingleObject(run.process, INFINITE);
        }
    } let_go{*channel, run_handles};
    const ExitWatch exit_watch(child.process.get(), *channel);
    if (!start_reader(channel, Channel::STANDARD_ERROR, setup.err_read.release(), true) ||
        !start_reader(channel, Channel::STANDARD_OUTPUT, setup.out_read.release(),
                      options.keep_stdout))
        return Failed{no_memory(), false, program};

    Drained drained =
        drain(*channel, exit_watch, child.process.get(), options.keep_stdout, options.on_stderr);
    // A reader that failed stops reading, and the child would wait on its
    // full pipe for ever.
    if (drained.out_error || drained.err_error) run_handles.end();
    WaitForSingleObject(child.process.get(), INFINITE);
    DWORD code = 0;
    const bool have_code = GetExitCodeProcess(child.process.get(), &code);
    const DWORD code_error = have_code ? 0 : GetLastError();
    if (child.job.get()) TerminateJobObject(child.job.get(), 1);
    registration.end();
    if (registration.stopped) return Stopped{};
    if (drained.out_error) return Failed{drained.out_error, false, program};
    if (drained.err_error) return Failed{drained.err_error, false, program};
    if (!have_code) return Failed{system_error(code_error), false, program};
    Finished finished;
    finished.exit_status = static_cast<int>(code);
    finished.out = std::move(drained.out);
    finished.err = std::move(drained.err);
    return finished;
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) return Failed{system_error(ERROR_INVALID_PARAMETER), false, {}};
    if (options.stop && options.stop->stopped()) return Stopped{};
    try {
        ChildSetup setup;
        if (std::optional<Failed> failure = prepare_child(argv, setup)) return *failure;

        const auto channel = std::make_shared<Channel>();
        StartedChild child;
        RunHandles run_handles;
        if (std::optional<Failed> failure =
                start_in_job(setup, argv[0], child, run_handles, channel.get()))
            return *failure;
        Registration registration{&run_handles, options.stop};
        // Whatever the child left running ends with the run, on every way
        // out; the handles close after it.
        struct EndJob {
            HANDLE job;
            ~EndJob() {
                if (job) TerminateJobObject(job, 1);
            }
        } end_job{child.job.get()};
        if (options.stop && !options.stop->attach(run_id(&run_handles))) run_handles.end();
        ResumeThread(child.thread.get());
        child.thread.reset();
        // The parent's copies of the child's ends must go, or the pipes never
        // reach their end.
        setup.out_write.reset();
        setup.err_write.reset();
        setup.in.reset();

        return collect(channel, setup, run_handles, child, registration, options, argv[0]);
    } catch (const std::bad_alloc&) {
        return Failed{no_memory(), false, {}};
    }
}

std::string Failed::message() const {
    if (error.category() == std::system_category())
        return start_failure_message(static_cast<DWORD>(error.value()), program);
    if (error == std::errc::operation_canceled) return "The program is closing.";
    return error.message();
}

namespace detail {

void end_run(std::intptr_t run) {
    const auto* handles = reinterpret_cast<const RunHandles*>(run);
    handles->end();
    // The run stops taking the child's output at once rather than when the
    // child is seen to end.
    if (Channel* channel = handles->channel) {
        std::lock_guard lock(channel->mutex);
        channel->ended_from_outside = true;
        channel->wake.notify_all();
    }
}

}  // namespace detail

}  // namespace quellaro::process
