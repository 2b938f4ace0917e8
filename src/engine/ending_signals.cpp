#include "engine/ending_signals.hpp"

#include <cerrno>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <csignal>
#else
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

namespace quellaro {

namespace {

// Set once, before the watcher can call it.
std::function<void(int)>& ending_handler() {
    static std::function<void(int)> handler;
    return handler;
}

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        ending_handler()(SIGINT);
        return TRUE;
    }
    return FALSE;
}
#else
sigset_t ending_signal_set() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}
#endif

}  // namespace

void block_ending_signals() {
#ifndef _WIN32
    const sigset_t signals = ending_signal_set();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
}

void watch_ending_signals(std::function<void(int signal)> on_ending) {
    ending_handler() = std::move(on_ending);
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    std::thread([] {
        const sigset_t signals = ending_signal_set();
        int caught = 0;
        while (sigwait(&signals, &caught) != 0) {
        }
        ending_handler()(caught);
    }).detach();
#endif
}

void await_another_ending_signal(std::chrono::seconds grace) {
#ifdef _WIN32
    std::this_thread::sleep_for(grace);
#else
    const sigset_t signals = ending_signal_set();
    timespec wait{};
    wait.tv_sec = grace.count();
    while (sigtimedwait(&signals, nullptr, &wait) < 0 && errno == EINTR) {
    }
#endif
}

}  // namespace quellaro
