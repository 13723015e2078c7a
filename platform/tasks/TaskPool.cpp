#include "platform/tasks/TaskPool.h"

#include <malloc.h>

#include <exception>
#include <thread>

#include "platform/log/Log.h"

namespace veldrin::tasks {

namespace {

const log::Logger& logger() {
    static const log::Logger instance("dev.veldrin.fs", "tasks");
    return instance;
}

}  // namespace

TaskPool::TaskPool(std::size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

TaskPool::~TaskPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    drained_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ > 0) {
        wake_.notify_one();
    } else if (threads_ < maxThreads_) {
        try {
            std::thread([this] { work(); }).detach();
        } catch (...) {
            // No new thread: a running worker takes the task later. Without one it would never
            // run, so the caller learns of it and the task is not kept.
            if (threads_ == 0) {
                queue_.pop_back();
                throw;
            }
            return;
        }
        ++threads_;
        if (threads_ > peakThreads_) peakThreads_ = threads_;
    }
}

std::size_t TaskPool::threadCount() {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t TaskPool::peakThreadCount() {
    std::lock_guard lock(mutex_);
    return peakThreads_;
}

std::uint64_t TaskPool::trimCount() {
    std::lock_guard lock(mutex_);
    return trims_;
}

// A task's exception must not end the process (an uncaught exception in a thread calls
// std::terminate): it is logged, and the task counts as done. The task's reply handlers answer
// on their own when they are dropped unanswered.
void TaskPool::runGuarded(std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        logger().error("Aufgabe mit Ausnahme beendet: %{public}s", e.what());
    } catch (...) {
        logger().error("Aufgabe mit unbekannter Ausnahme beendet");
    }
    try {
        task = nullptr;
    } catch (...) {
        logger().error("Aufgabe warf beim Aufraeumen eine Ausnahme");
    }
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    auto idleSince = std::chrono::steady_clock::now();
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            const auto now = std::chrono::steady_clock::now();
            if (now - idleSince >= kIdleThreadLifetime) break;  // idle for long: let it go
            // The first worker to find the pool idle for kTrimDelay after new work gives the
            // heap's free pages back; further idle periods without work trim nothing.
            const bool trimDue = busy_ == 0 && activity_ != trimmedAt_;
            const auto wait =
                trimDue ? std::chrono::duration_cast<std::chrono::milliseconds>(kTrimDelay)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(
                              kIdleThreadLifetime - (now - idleSince));
            ++idle_;
            bool woke = wake_.wait_for(lock, wait, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke && trimDue && busy_ == 0 && queue_.empty() && activity_ != trimmedAt_) {
                trimmedAt_ = activity_;
                ++trims_;
                lock.unlock();
                ::malloc_trim(0);
                lock.lock();
            }
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        runGuarded(task);
        lock.lock();
        --busy_;
        ++activity_;
        idleSince = std::chrono::steady_clock::now();
    }
    --threads_;
    if (threads_ == 0) drained_.notify_all();
}

TaskPool& TaskPool::shared() {
    // Lives for the whole process: worker threads may still be finishing at exit.
    static TaskPool* pool = new TaskPool(kSharedMaxThreads);
    return *pool;
}

}  // namespace veldrin::tasks
