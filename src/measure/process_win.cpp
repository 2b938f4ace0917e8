// Windows child processes: CreateProcessW on a joined UTF-16 command line,
// without a console window, output through two pipes read by two threads.
#include <windows.h>

#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process.hpp"
#include "program_search_win.hpp"
#include "win_argv.hpp"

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

  private:
    HANDLE h_ = nullptr;
};

// Children that are running, so the program can stop them as it ends.
std::mutex registry_mutex;
std::set<HANDLE> running;
bool refusing = false;

// Where a stream's bytes go: kept whole, handed on piece by piece, or (with
// neither) dropped.
struct Sink {
    std::string* keep = nullptr;
    const std::function<void(std::string_view)>* forward = nullptr;
};

// Reads a pipe to its end. Returns 0, or the error that stopped the reading.
DWORD drain(HANDLE pipe, Sink sink) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            const DWORD error = GetLastError();
            return error == ERROR_BROKEN_PIPE ? 0 : error;
        }
        if (got == 0) return 0;
        if (sink.forward)
            (*sink.forward)(std::string_view(buffer.data(), got));
        else if (sink.keep)
            sink.keep->append(buffer.data(), got);
    }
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

void drain_into(HANDLE pipe, Sink sink, Collected& result) {
    try {
        result.error = drain(pipe, sink);
    } catch (const std::bad_alloc&) {
        result.out_of_memory = true;
    }
}

// A handle that the child may inherit: the given one if it is inheritable
// already, else an inheritable duplicate (held in `copy`).
HANDLE inheritable(HANDLE h, Handle& copy) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    DWORD flags = 0;
    if (GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT)) return h;
    if (DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), copy.out(), 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
        return copy.get();
    return nullptr;
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) return Failed{false, system_message(ERROR_INVALID_PARAMETER)};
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

        // Only the child's pipe ends are inheritable, and the handle list
        // below limits inheritance to exactly these three.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle out_read, out_write, err_read, err_write, in_copy;
        if (!CreatePipe(out_read.out(), out_write.out(), &inherit, 0) ||
            !CreatePipe(err_read.out(), err_write.out(), &inherit, 0))
            return Failed{false, system_message(GetLastError())};
        SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
        HANDLE in = inheritable(GetStdHandle(STD_INPUT_HANDLE), in_copy);

        std::vector<HANDLE> handles{out_write.get(), err_write.get()};
        if (in) handles.push_back(in);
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
        start.StartupInfo.hStdInput = in;
        start.StartupInfo.hStdOutput = out_write.get();
        start.StartupInfo.hStdError = err_write.get();
        start.lpAttributeList = attributes;

        PROCESS_INFORMATION child{};
        {
            // Held while the child starts, so a stop-all cannot slip between
            // its start and its registration.
            std::lock_guard lock(registry_mutex);
            if (refusing) return Failed{false, "The program is closing."};
            if (!CreateProcessW(
                    application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                    CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                    nullptr, nullptr, &start.StartupInfo, &child)) {
                const DWORD error = GetLastError();
                return Failed{error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND,
                              start_failure_message(error, argv[0])};
            }
            running.insert(child.hProcess);
        }
        Handle process(child.hProcess), thread(child.hThread);
        struct Unregister {
            HANDLE h;
            ~Unregister() {
                std::lock_guard lock(registry_mutex);
                running.erase(h);
            }
        } unregister{child.hProcess};
        thread.reset();
        // The parent's copies of the child's ends must go, or the pipes never
        // reach their end.
        out_write.reset();
        err_write.reset();
        in_copy.reset();

        // Standard error is read on the calling thread, so that on_stderr
        // runs there; standard output gets a thread of its own.
        Finished finished;
        Collected err_result, out_result;
        std::thread out_reader;
        try {
            out_reader = std::thread(drain_into, out_read.get(),
                                     Sink{options.keep_stdout ? &finished.out : nullptr, nullptr},
                                     std::ref(out_result));
        } catch (const std::exception&) {
            out_result.error = ERROR_NOT_ENOUGH_MEMORY;
        }
        std::exception_ptr thrown;
        if (!out_result.failed()) {
            try {
                drain_into(err_read.get(),
                           Sink{&finished.err, options.on_stderr ? &options.on_stderr : nullptr},
                           err_result);
            } catch (...) {
                thrown = std::current_exception();
            }
        }
        if (thrown || out_result.failed() || err_result.failed())
            TerminateProcess(process.get(), 1);
        if (out_reader.joinable()) out_reader.join();
        if (thrown) {
            WaitForSingleObject(process.get(), INFINITE);
            std::rethrow_exception(thrown);
        }

        WaitForSingleObject(process.get(), INFINITE);
        DWORD code = 0;
        const bool have_code = GetExitCodeProcess(process.get(), &code);
        const DWORD code_error = have_code ? 0 : GetLastError();
        if (out_result.failed()) return Failed{false, out_result.message()};
        if (err_result.failed()) return Failed{false, err_result.message()};
        if (!have_code) return Failed{false, system_message(code_error)};
        finished.exit_status = static_cast<int>(code);
        return finished;
    } catch (const std::bad_alloc&) {
        return Failed{false, system_message(ERROR_NOT_ENOUGH_MEMORY)};
    }
}

void terminate_all_and_refuse_new() {
    std::lock_guard lock(registry_mutex);
    refusing = true;
    for (HANDLE h : running) TerminateProcess(h, 1);
}

}  // namespace quellaro::process
