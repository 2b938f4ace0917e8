#include "app/tk.hpp"

#include <tk.h>

#include "app/tcl_text.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tk {

Obj::Obj(std::string_view s) : Obj(new_string_obj(s)) {}
Obj::Obj(int v) : Obj(Tcl_NewIntObj(v)) {}
Obj::Obj(long v) : Obj(Tcl_NewLongObj(v)) {}
Obj::Obj(double v) : Obj(Tcl_NewDoubleObj(v)) {}

std::string Obj::str() const {
    return obj_text(p_);
}

Obj Obj::list(std::initializer_list<Obj> items) {
    return list(std::vector<Obj>(items));
}

Obj Obj::list(const std::vector<Obj>& items) {
    Obj l(Tcl_NewListObj(0, nullptr));
    for (const Obj& item : items) Tcl_ListObjAppendElement(nullptr, l.get(), item.get());
    return l;
}

Obj Obj::list(const std::vector<std::string>& items) {
    Obj l(Tcl_NewListObj(0, nullptr));
    for (const std::string& item : items)
        Tcl_ListObjAppendElement(nullptr, l.get(), Obj(item).get());
    return l;
}

std::string result_text(Tcl_Interp* interp) {
    return obj_text(Tcl_GetObjResult(interp));
}

std::vector<std::string> list_elements(Tcl_Interp* interp, Tcl_Obj* list) {
    int n = 0;
    Tcl_Obj** elems = nullptr;
    if (Tcl_ListObjGetElements(interp, list, &n, &elems) != TCL_OK)
        throw Error(interp ? result_text(interp) : "not a list");
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(Obj(elems[i]).str());
    return out;
}

namespace {

// A posted step travels as a Tcl event; Tcl frees the event after the
// procedure returns 1, and we free what it carries.
struct Carried {
    std::function<void()> step;
    std::shared_ptr<detail::Life> life;
    std::shared_ptr<std::atomic<bool>> open;  // the posting handle's, or null
};

struct StepEvent {
    Tcl_Event header;  // must come first
    Carried* carried;
};

void run_step(Carried* carried) noexcept {
    try {
        if (carried->life->alive.load() && (!carried->open || carried->open->load()))
            carried->step();
    } catch (const std::exception& e) {
        // A step has no caller to report to, and a step that failed in
        // silence leaves the window wrong without a trace.
        std::fprintf(stderr, "quellaro: a step on the window failed: %s\n", e.what());
    } catch (...) {
        std::fputs("quellaro: a step on the window failed\n", stderr);
    }
    delete carried;
}

[[noreturn]] void wrong_thread() {
    std::fputs("tk::Interp used from a thread that does not own it\n", stderr);
    std::abort();
}

int step_event_proc(Tcl_Event* ev, int /*flags*/) {
    run_step(reinterpret_cast<StepEvent*>(ev)->carried);
    return 1;
}

void timer_proc(ClientData cd) {
    run_step(static_cast<Carried*>(cd));
}

// Queues carried on its interpreter's thread unless the interpreter or the
// handle is gone; the lock keeps the interpreter from going meanwhile.
void queue_step(std::unique_ptr<Carried> carried) {
    detail::Life& life = *carried->life;
    std::lock_guard lock(life.mutex);
    if (!life.alive.load() || (carried->open && !carried->open->load())) return;
    auto* ev = reinterpret_cast<StepEvent*>(Tcl_Alloc(sizeof(StepEvent)));
    ev->header.proc = step_event_proc;
    ev->header.nextPtr = nullptr;
    ev->carried = carried.release();
    Tcl_ThreadQueueEvent(life.owner, &ev->header, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(life.owner);
}

int command_proc(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    auto* fn = static_cast<Callback*>(cd);
    try {
        (*fn)(Args(objv + 1, static_cast<size_t>(objc - 1)));
        return TCL_OK;
    } catch (const Break&) {
        return TCL_BREAK;
    } catch (const std::exception& e) {
        Tcl_SetObjResult(interp, new_string_obj(e.what()));
    } catch (...) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("unknown failure", -1));
    }
    return TCL_ERROR;
}

void command_delete(ClientData cd) {
    delete static_cast<Callback*>(cd);
}

}  // namespace

void Poster::post(std::function<void()> step) const {
    if (!life_) return;
    queue_step(std::unique_ptr<Carried>(new Carried{std::move(step), life_, open_}));
}

void Poster::after(int ms, std::function<void()> step) const {
    if (!life_) return;
    if (Tcl_GetCurrentThread() != life_->owner) wrong_thread();
    Tcl_CreateTimerHandler(ms, timer_proc, new Carried{std::move(step), life_, open_});
}

void Poster::close() const {
    if (!life_) return;
    std::lock_guard lock(life_->mutex);
    open_->store(false);
}

Interp::Interp(const char* argv0)
    : owner_(Tcl_GetCurrentThread()), life_(std::make_shared<detail::Life>()) {
    life_->owner = owner_;
    own_poster_.life_ = life_;
    static const bool found = [argv0] {
        Tcl_FindExecutable(argv0);
        return true;
    }();
    (void)found;
    interp_ = Tcl_CreateInterp();
    // Tk takes the main window's name from "-name" in the global argv as it
    // creates the window, and its class from that name, capitalised: the
    // window reads WM_CLASS "quellaro", "Quellaro", and `tk appname` answers
    // "quellaro", instead of the generic "tk" and "Tk".
    Tcl_Obj* tk_args[] = {Tcl_NewStringObj("-name", -1), Tcl_NewStringObj("quellaro", -1)};
    Tcl_SetVar2Ex(interp_, "argv", nullptr, Tcl_NewListObj(2, tk_args), TCL_GLOBAL_ONLY);
    Tcl_SetVar2Ex(interp_, "argc", nullptr, Tcl_NewIntObj(2), TCL_GLOBAL_ONLY);
    if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
        std::string msg = result_text(interp_);
        Tcl_DeleteInterp(interp_);
        interp_ = nullptr;
        throw Error("cannot start Tcl/Tk: " + msg);
    }
    // The window shows once the application has built it.
    eval({"wm", "withdraw", "."});
}

Interp::~Interp() {
    {
        std::lock_guard lock(life_->mutex);
        life_->alive.store(false);
    }
    if (interp_) {
        Tcl_Obj* destroy[] = {Tcl_NewStringObj("destroy", -1), Tcl_NewStringObj(".", -1)};
        for (Tcl_Obj* o : destroy) Tcl_IncrRefCount(o);
        if (Tk_GetNumMainWindows() > 0) Tcl_EvalObjv(interp_, 2, destroy, TCL_EVAL_GLOBAL);
        for (Tcl_Obj* o : destroy) Tcl_DecrRefCount(o);
        Tcl_DeleteInterp(interp_);
    }
}

Obj Interp::eval(std::initializer_list<Obj> words) {
    return eval(std::vector<Obj>(words));
}

Obj Interp::eval(const std::vector<Obj>& words) {
    check_thread();
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (const Obj& w : words) objv.push_back(w.get());
    if (Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL) !=
        TCL_OK)
        throw Error(result_text(interp_));
    return Obj(Tcl_GetObjResult(interp_));
}

bool Interp::try_eval(std::initializer_list<Obj> words) noexcept {
    try {
        eval(words);
        return true;
    } catch (...) {
        return false;
    }
}

std::string Interp::command(std::string_view name_hint, Callback fn) {
    check_thread();
    std::string name =
        "::quellaro::" + std::string(name_hint) + "_" + std::to_string(next_command_++);
    if (next_command_ == 1) eval({"namespace", "eval", "::quellaro", ""});
    Tcl_CreateObjCommand(interp_, name.c_str(), command_proc, new Callback(std::move(fn)),
                         command_delete);
    return name;
}

void Interp::post(std::function<void()> step) {
    own_poster_.post(std::move(step));
}

Poster Interp::poster() {
    check_thread();
    Poster p;
    p.life_ = life_;
    p.open_ = std::make_shared<std::atomic<bool>>(true);
    return p;
}

void Interp::after(int ms, std::function<void()> step) {
    check_thread();
    Tcl_CreateTimerHandler(ms, timer_proc, new Carried{std::move(step), life_, nullptr});
}

void Interp::check_thread() const {
    // One comparison, so every build makes it: a call from another thread
    // would corrupt the interpreter without a sound.
    if (Tcl_GetCurrentThread() != owner_) wrong_thread();
}

void Interp::delete_command(const std::string& name) {
    check_thread();
    Tcl_DeleteCommand(interp_, name.c_str());
}

Commands::~Commands() {
    for (const std::string& name : names_) {
        try {
            interp_.delete_command(name);
        } catch (...) {
        }
    }
}

std::string Commands::add(std::string_view name_hint, Callback fn) {
    names_.reserve(names_.size() + 1);
    std::string name = interp_.command(name_hint, std::move(fn));
    names_.push_back(name);
    return name;
}

void Interp::set_var(std::string_view name, std::string_view value) {
    check_thread();
    Obj n(name), v(value);
    if (!Tcl_ObjSetVar2(interp_, n.get(), nullptr, v.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
        throw Error(result_text(interp_));
}

std::string Interp::get_var(std::string_view name) {
    check_thread();
    Obj n(name);
    Tcl_Obj* v = Tcl_ObjGetVar2(interp_, n.get(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    if (!v) throw Error(result_text(interp_));
    return Obj(v).str();
}

bool Interp::require_package(std::string_view name, std::string* version) noexcept {
    try {
        std::string v = call({"package", "require", name});
        if (version) *version = v;
        return true;
    } catch (...) {
        Tcl_ResetResult(interp_);
        return false;
    }
}

bool pump_until(const std::function<bool()>& pred, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void pump_pending() {
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
    }
}

}  // namespace tk
