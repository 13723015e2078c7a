#include "platform/fuse/Signals.h"

#include <signal.h>

#include <atomic>

namespace veldrin::fuse {

namespace {

// The core whose loop the termination signals end. Read by the signal handler, hence atomic.
std::atomic<FuseHost::Core*> signalCore{nullptr};

// A real-time signal no library of ours uses.
int wakeSignal() {
    return SIGRTMIN + 4;
}

void onTerminationSignal(int) {
    // Only flags here; the loop's watcher wakes the loop thread.
    FuseHost::Core* core = signalCore.load();
    if (core == nullptr) return;
    core->exitRequested.store(true);
    if (core->session != nullptr) fuse_session_exit(core->session);
}

void onWakeSignal(int) {}

void installHandler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the loop's wait must be interrupted
    sigaction(signal, &action, nullptr);
}

}  // namespace

void installTerminationHandlers(FuseHost::Core* core) {
    signalCore.store(core);
    installHandler(SIGTERM, onTerminationSignal);
    installHandler(SIGINT, onTerminationSignal);
    installHandler(SIGHUP, onTerminationSignal);
    signal(SIGPIPE, SIG_IGN);
}

void releaseTerminationHandlers(FuseHost::Core* core) {
    FuseHost::Core* expected = core;
    signalCore.compare_exchange_strong(expected, nullptr);
}

void installWakeHandler() {
    installHandler(wakeSignal(), onWakeSignal);
}

void wake(pthread_t thread) {
    pthread_kill(thread, wakeSignal());
}

}  // namespace veldrin::fuse
