// A thin layer over the Tcl C API. Every command is built as an object vector,
// so paths and names reach Tk as single words and are never parsed as script.
#pragma once

#include <tcl.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

// A failed Tcl command, carrying the interpreter's message.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Owns one reference to a Tcl_Obj.
class Obj {
  public:
    Obj() = default;
    explicit Obj(Tcl_Obj* o) : p_(o) {
        if (p_) Tcl_IncrRefCount(p_);
    }
    Obj(std::string_view s);
    Obj(const char* s) : Obj(std::string_view(s)) {}
    Obj(const std::string& s) : Obj(std::string_view(s)) {}
    Obj(int v);
    Obj(long v);
    Obj(double v);
    Obj(const Obj& o) : Obj(o.p_) {}
    Obj(Obj&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Obj& operator=(Obj o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Obj() {
        if (p_) Tcl_DecrRefCount(p_);
    }

    Tcl_Obj* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    std::string str() const;

    // A Tcl list of the given words.
    static Obj list(std::initializer_list<Obj> items);
    static Obj list(const std::vector<Obj>& items);
    static Obj list(const std::vector<std::string>& items);

  private:
    Tcl_Obj* p_ = nullptr;
};

// The interpreter's result, as UTF-8.
std::string result_text(Tcl_Interp* interp);

// Elements of a Tcl list value, as UTF-8 strings.
std::vector<std::string> list_elements(Tcl_Interp* interp, Tcl_Obj* list);

class Interp;

namespace detail {
// What posting needs of an interpreter, shared with every handle so it
// outlives the interpreter: its thread, and whether it is still there.
struct Life {
    std::mutex mutex;  // held while queueing, and while the interpreter goes
    std::atomic<bool> alive{true};
    Tcl_ThreadId owner{};
};
}  // namespace detail

// Posts steps to an interpreter's thread from any thread. A copy stays safe
// to use after the interpreter, or whoever closed it, is gone: its steps are
// then dropped, never run.
class Poster {
  public:
    Poster() = default;
    // Queues step to run on the owner thread, in posting order.
    void post(std::function<void()> step) const;
    // Runs step once on the owner thread after ms milliseconds, unless the
    // handle is closed by then. Owner thread only.
    void after(int ms, std::function<void()> step) const;
    // Owner thread only: steps posted afterwards, and those still queued or
    // timed, are dropped.
    void close() const;

  private:
    friend class Interp;
    std::shared_ptr<detail::Life> life_;
    std::shared_ptr<std::atomic<bool>> open_;
};

// Thrown by a command bound to an event once it has handled the event: the
// later bindings of the widget (its class's, the toplevel's) are skipped, as
// Tcl's `break` in a binding script does.
struct Break {};

// Arguments of a Tcl command implemented in C++ (the command word excluded).
using Args = std::span<Tcl_Obj* const>;
using Callback = std::function<void(Args)>;

// The interpreter, with Tk loaded. It belongs to the thread that created it;
// only post() may be called from other threads (every call checks that).
class Interp {
  public:
    // Creates the interpreter and loads Tk; "." exists but stays withdrawn
    // until the application shows it. argv0 helps Tcl find its library.
    explicit Interp(const char* argv0 = nullptr);
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    Tcl_Interp* raw() const {
        check_thread();
        return interp_;
    }

    // Runs one command given as words; returns its result or throws Error.
    Obj eval(std::initializer_list<Obj> words);
    Obj eval(const std::vector<Obj>& words);
    // Same, as a string.
    std::string call(std::initializer_list<Obj> words) { return eval(words).str(); }
    // Same, swallowing any failure; returns whether it succeeded.
    bool try_eval(std::initializer_list<Obj> words) noexcept;

    // Registers fn as a Tcl command and returns its name. An exception thrown
    // by fn becomes a Tcl error; it never unwinds through Tcl.
    std::string command(std::string_view name_hint, Callback fn);
    void delete_command(const std::string& name);

    // Queues step to run on the owner thread, in posting order. Any thread.
    void post(std::function<void()> step);
    // A posting handle of its own, which its holder may close. Owner only.
    Poster poster();
    // Runs step once on the owner thread after ms milliseconds. Owner only.
    void after(int ms, std::function<void()> step);

    void set_var(std::string_view name, std::string_view value);
    std::string get_var(std::string_view name);

    // The Tk patch level, and whether a package could be loaded.
    bool require_package(std::string_view name, std::string* version = nullptr) noexcept;

  private:
    // Aborts when called from a thread other than the owner.
    void check_thread() const;

    Tcl_Interp* interp_ = nullptr;
    Tcl_ThreadId owner_;
    // Cleared when the interpreter goes, so steps still queued or timed are
    // dropped rather than run against a dead interpreter.
    std::shared_ptr<detail::Life> life_;
    Poster own_poster_;
    unsigned long next_command_ = 0;
};

// Tcl commands that live as long as their holder: each one is deleted with
// it, so no binding left behind can reach a part of the window that is gone.
// Owner thread only, like the interpreter.
class Commands {
  public:
    explicit Commands(Interp& interp) : interp_(interp) {}
    ~Commands();
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;

    // Registers fn as Interp::command does and returns its name.
    std::string add(std::string_view name_hint, Callback fn);

  private:
    Interp& interp_;
    std::vector<std::string> names_;
};

// Runs events until pred() holds or timeout_ms passes; returns pred().
bool pump_until(const std::function<bool()>& pred, int timeout_ms);
// Runs the events that are ready now, without waiting.
void pump_pending();

}  // namespace tk
