// Windows child processes: CreateProcessW on a joined UTF-16 command line,
// without a console window, output through two pipes read by two threads.
// Each child runs in a job object of its own, so that ending a run ends
// whatever it started too.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// The system's own words for an error code, in UTF-8.
std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "Windows error " + std::to_string(code);
    return narrow(text);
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
struct RunHandles {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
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

// An error while collecting output, carried to where the child is stopped.
struct Collected {
    DWORD error = 0;
    bool out_of_memory = false;
    std::string message() const {
        return system_message(out_of_memory ? ERROR_NOT_ENOUGH_MEMORY : error);
    }
    bool failed() const { return out_of_memory || error != 0; }
};

// One pipe read to its end on a thread of its own. The thread shares this
// with the run, so that a run that stops waiting for it (a grandchild holds
// the pipe) can leave it behind: it ends when the pipe does.
struct Reader {
    HANDLE pipe = nullptr;  // owned
    bool keep = false;
    // Takes each piece instead of `text`. Called under the mutex, so never
    // two at once and never after the run has let go (`abandoned`): the
    // callback's owner may be gone by then.
    const std::function<void(std::string_view)>* forward = nullptr;
    // The child, to be ended should reading fail: it would otherwise block
    // on a full pipe and never end. Not owned; used only until abandoned.
    HANDLE child = nullptr;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;
    std::string text;
    Collected result;
    std::exception_ptr thrown;  // what forward threw

    ~Reader() {
        if (pipe) CloseHandle(pipe);
    }

    void read() {
        std::vector<char> buffer(64 * 1024);
        DWORD error = 0;
        bool out_of_memory = false;
        std::exception_ptr failure;
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
                const DWORD e = GetLastError();
                if (e != ERROR_BROKEN_PIPE) error = e;
                break;
            }
            if (got == 0) break;
            if (!keep && !forward) continue;
            std::lock_guard lock(mutex);
            if (abandoned) continue;
            try {
                if (forward)
                    (*forward)(std::string_view(buffer.data(), got));
                else
                    text.append(buffer.data(), got);
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
                break;
            } catch (...) {
                failure = std::current_exception();
                break;
            }
        }
        std::lock_guard lock(mutex);
        result.error = error;
        result.out_of_memory = out_of_memory;
        thrown = failure;
        if ((result.failed() || thrown) && !abandoned) TerminateProcess(child, 1);
        done = true;
        ended.notify_all();
    }
};

// Starts a reader thread; false when no thread could be made.
bool start_reader(const std::shared_ptr<Reader>& reader) {
    try {
        std::thread([reader] { reader->read(); }).detach();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Once the child has ended, how long whatever else still holds its pipes (a
// grandchild it left running) may go on writing before the run ends without
// it.
constexpr auto GRACE = std::chrono::milliseconds(100);

// Waits for the reader until the deadline; then takes what it has read.
Collected collect(Reader& reader, std::chrono::steady_clock::time_point deadline,
                  std::string& into) {
    std::unique_lock lock(reader.mutex);
    reader.ended.wait_until(lock, deadline, [&] { return reader.done; });
    reader.abandoned = true;
    into = reader.done ? std::move(reader.text) : reader.text;
    return reader.result;
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) return Failed{false, system_message(ERROR_INVALID_PARAMETER)};
    if (options.stop && options.stop->stopped()) return Stopped{};
    try {
        std::vector<std::wstring> wide;
        for (const std::string& a : argv) wide.push_back(widen(a));
        std::wstring command_line = join_windows_command_line(wide);
        // A program named by a path is run as named; a bare name is looked up
        // on PATH alone and handed over as a full path, so the system's own
        // search (the current directory first) never chooses the program.
        std::wstring application = wide[0];
        if (application.find_first_of(L"\\/:") == std::wstring::npos) {
            std::optional<std::wstring> found = find_program_on_path(application);
            if (!found) return Failed{true, system_message(ERROR_FILE_NOT_FOUND)};
            application = std::move(*found);
        }

        // Only the child's pipe ends and its input are inheritable, and the
        // handle list below limits inheritance to exactly these three.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle out_read, out_write, err_read, err_write;
        if (!CreatePipe(out_read.out(), out_write.out(), &inherit, 0) ||
            !CreatePipe(err_read.out(), err_write.out(), &inherit, 0))
            return Failed{false, system_message(GetLastError())};
        SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
        // The tool reads the null device, never the program's own input: a
        // console's keys (a "q") must not end it early.
        Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
        if (in.get() == INVALID_HANDLE_VALUE) return Failed{false, system_message(GetLastError())};

        std::vector<HANDLE> handles{out_write.get(), err_write.get(), in.get()};
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<unsigned char> attribute_memory(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
        if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
            return Failed{false, system_message(GetLastError())};
        struct AttributeListGuard {
            LPPROC_THREAD_ATTRIBUTE_LIST list;
            ~AttributeListGuard() { DeleteProcThreadAttributeList(list); }
        } attribute_guard{attributes};
        if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       handles.data(), handles.size() * sizeof(HANDLE), nullptr,
                                       nullptr))
            return Failed{false, system_message(GetLastError())};

        STARTUPINFOEXW start{};
        start.StartupInfo.cb = sizeof start;
        start.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
        start.StartupInfo.wShowWindow = SW_HIDE;
        start.StartupInfo.hStdInput = in.get();
        start.StartupInfo.hStdOutput = out_write.get();
        start.StartupInfo.hStdError = err_write.get();
        start.lpAttributeList = attributes;

        // Without a job (an old system that keeps this program in a job of
        // its own) the child still runs; only what it starts is beyond reach.
        Handle job(make_job());
        PROCESS_INFORMATION child{};
        Handle process, thread;
        RunHandles run_handles;
        {
            // Held while the child starts, so a stop-all cannot slip between
            // its start and its registration.
            detail::StartLock lock;
            if (lock.refusing()) return Failed{false, "The program is closing."};
            // Suspended until it is in its job, so nothing it starts escapes.
            if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                                    CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                                    child_priority_class(),
                                nullptr, nullptr, &start.StartupInfo, &child)) {
                const DWORD error = GetLastError();
                return Failed{error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND,
                              start_failure_message(error, argv[0])};
            }
            *process.out() = child.hProcess;
            *thread.out() = child.hThread;
            // Wine ignores the class given at creation; set again while the
            // child is still suspended, it holds there too.
            SetPriorityClass(child.hProcess, child_priority_class());
            if (job.get() && !AssignProcessToJobObject(job.get(), child.hProcess)) job.reset();
            run_handles = {child.hProcess, job.get()};
            try {
                lock.add(run_id(&run_handles));
            } catch (...) {
                run_handles.end();
                throw;
            }
        }
        // Leaves both watch lists before the handles close, so neither ends
        // a process that a recycled handle value might name.
        struct Unregister {
            const RunHandles* run;
            StopSignal* stop;
            bool stopped = false;
            void now() {
                if (!run) return;
                detail::forget_run(run_id(run));
                stopped = stop && stop->detach(run_id(run));
                run = nullptr;
            }
            ~Unregister() { now(); }
        } unregister{&run_handles, options.stop};
        // Whatever the child left running ends with the run, on every way
        // out; the handles close after it.
        struct EndJob {
            HANDLE job;
            ~EndJob() {
                if (job) TerminateJobObject(job, 1);
            }
        } end_job{job.get()};
        if (options.stop && !options.stop->attach(run_id(&run_handles))) run_handles.end();
        ResumeThread(thread.get());
        thread.reset();
        // The parent's copies of the child's ends must go, or the pipes never
        // reach their end.
        out_write.reset();
        err_write.reset();
        in.reset();

        auto out_reader = std::make_shared<Reader>();
        auto err_reader = std::make_shared<Reader>();
        out_reader->pipe = out_read.release();
        out_reader->keep = options.keep_stdout;
        out_reader->child = process.get();
        err_reader->pipe = err_read.release();
        err_reader->keep = true;
        err_reader->forward = options.on_stderr ? &options.on_stderr : nullptr;
        err_reader->child = process.get();
        if (!start_reader(err_reader) || !start_reader(out_reader)) {
            for (Reader* reader : {err_reader.get(), out_reader.get()}) {
                std::lock_guard lock(reader->mutex);
                reader->abandoned = true;
            }
            run_handles.end();
            WaitForSingleObject(process.get(), INFINITE);
            return Failed{false, system_message(ERROR_NOT_ENOUGH_MEMORY)};
        }

        // The child's end, then a short grace for what is still in the
        // pipes; anything that holds them longer is not waited for.
        WaitForSingleObject(process.get(), INFINITE);
        const auto deadline = std::chrono::steady_clock::now() + GRACE;
        Finished finished;
        const Collected err_result = collect(*err_reader, deadline, finished.err);
        const Collected out_result = collect(*out_reader, deadline, finished.out);
        DWORD code = 0;
        const bool have_code = GetExitCodeProcess(process.get(), &code);
        const DWORD code_error = have_code ? 0 : GetLastError();
        if (job.get()) TerminateJobObject(job.get(), 1);
        unregister.now();
        if (unregister.stopped) return Stopped{};
        std::exception_ptr thrown;
        {
            std::lock_guard lock(err_reader->mutex);
            thrown = err_reader->thrown;
        }
        if (thrown) std::rethrow_exception(thrown);
        if (out_result.failed()) return Failed{false, out_result.message()};
        if (err_result.failed()) return Failed{false, err_result.message()};
        if (!have_code) return Failed{false, system_message(code_error)};
        finished.exit_status = static_cast<int>(code);
        return finished;
    } catch (const std::bad_alloc&) {
        return Failed{false, system_message(ERROR_NOT_ENOUGH_MEMORY)};
    }
}

namespace detail {

void end_run(std::intptr_t run) {
    reinterpret_cast<const RunHandles*>(run)->end();
}

}  // namespace detail

}  // namespace quellaro::process
