/*
 * Looks for a pending SIGKILL in /proc and polls queued checks on a background thread. add()
 * queues a check and starts the thread if none runs. run() sleeps, takes the whole queue, and puts
 * back the checks that return false until none remain.
 */
#include "platform/fuse/Interrupts.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace veldrin::fuse {

namespace {

// How often callers of requests interrupted by a signal they survived are looked at again.
constexpr std::chrono::milliseconds kCallerWatchInterval{200};

}  // namespace

bool callerIsDying(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return true;
    // Signal n is bit n-1 of the mask: SIGKILL is 9, so this is 0x100.
    const unsigned long long kill = 1ULL << (SIGKILL - 1);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            // Both prefixes are seven characters; strtoull skips the whitespace after them.
            unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (mask & kill) return true;
        }
    }
    return false;
}

void CallerWatch::add(const std::shared_ptr<CallerWatch>& watch, std::function<bool()> check) {
    std::lock_guard lock(watch->mutex_);
    watch->checks_.push_back(std::move(check));
    if (watch->running_) return;
    watch->running_ = true;
    std::thread([watch] { watch->run(); }).detach();
}

void CallerWatch::run() {
    for (;;) {
        std::this_thread::sleep_for(kCallerWatchInterval);
        // The checks run without the lock: they answer the kernel.
        std::vector<std::function<bool()>> checks;
        {
            std::lock_guard lock(mutex_);
            checks.swap(checks_);
        }
        std::vector<std::function<bool()>> remaining;
        for (auto& check : checks) {
            if (!check()) remaining.push_back(std::move(check));
        }
        // One lock spans requeueing and clearing running_, so a concurrent add() either has its
        // check seen here or starts a new thread.
        std::lock_guard lock(mutex_);
        for (auto& check : remaining) checks_.push_back(std::move(check));
        if (checks_.empty()) {
            running_ = false;
            return;
        }
    }
}

}  // namespace veldrin::fuse
